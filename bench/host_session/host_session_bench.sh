#!/usr/bin/env bash
# The real program as a host against what a user would run instead on this machine. scripts/demo
# sets up the host machine, starts `Tovrela --host` and connects a controller; while they are
# connected a moving 1920x1080 picture plays on the host's screen and, for SECONDS seconds, the
# controller screen's updates (the frames it presents) and the host process's CPU time are counted.
# The picture moves at twice the session's rate, so that every capture finds a new one.
# Then the same picture plays on a screen of its own for ffmpeg: x11grab -> libx264 ultrafast
# zerolatency at the host session's size, rate and bitrate, over RTP on loopback, decoded by a
# second ffmpeg; the frames it decodes and the sender's CPU time are counted the same way.
# Goals: the controller presents at least 29 frames a second of a 30 fps session; the host's CPU
# per presented frame is at most 1.0 times the ffmpeg sender's per decoded frame.
# Where perf can place uprobes (as root), the frames the host's capture delivered and those handed
# to its encoder are counted too, over the same seconds, for the host's CPU per frame handed to the
# encoder. (The stack's OpenH264 skips frames for its rate control: how many it encodes, about as
# many as the controller presents, moves the host's CPU too.)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"

seconds=30
settle=5
picture_fps=60
case "${1:-}" in
  -h|--help)
    cat <<'EOF_HELP'
usage: bench/host_session/host_session_bench.sh [SECONDS]

Measures SECONDS seconds (default 30) of each side after 5 seconds to settle, and prints the
controller's frames per second and the host's CPU per presented frame beside ffmpeg's. Builds what
it needs in TOVRELA_BUILD_DIR (default build/). Pin it for steadier figures, e.g. taskset -c 2-7.
EOF_HELP
    exit 0 ;;
  "") ;;
  *) [[ $1 =~ ^[0-9]+$ ]] && [ "$1" -ge 5 ] || { echo "host_session_bench: SECONDS is a number of at least 5" >&2; exit 2; }
     seconds=$1 ;;
esac

build=${TOVRELA_BUILD_DIR:-$top/build}
. scripts/stack.sh
stack_prefix="$(stack_dir_for "$(stack_source_version)")/install"
(
  flock 9
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_PREFIX_PATH="$stack_prefix" -DTOVRELA_BUILD_BENCHMARKS=ON >/dev/null
  cmake --build "$build" -j "$(nproc)" --target moving_picture screen_updates
) 9>"$build/.demo-build.lock"
bin=$build/bin
run=$(mktemp -d /tmp/tovrela-host-bench.XXXXXX)
pids=()
probe_group=
cleanup() {
  local status=$? i
  trap '' INT TERM
  trap - EXIT
  # A held demo gets the signal once it goes on.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null && kill -CONT "${pids[i]}" 2>/dev/null || true; done
  for i in "${pids[@]}"; do wait "$i" 2>/dev/null || true; done
  [ -z "$probe_group" ] || perf probe -q -d "$probe_group:*" 2>/dev/null || true
  [ "$status" -eq 0 ] || { echo "host_session_bench: failed; files in $run" >&2; exit "$status"; }
  rm -rf "$run"
  exit 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Places uprobes in the library that process `pid` runs, at the capture's delivery and at the
# encoder's entry (names of this run only). Fails quietly without perf, root or the symbols.
place_frame_probes() {
  local lib name symbol
  command -v perf >/dev/null && command -v nm >/dev/null || return 1
  lib=$(awk '/libTovrelaSDK\.so/ { print $6; exit }' "/proc/$1/maps")
  [ -n "$lib" ] || return 1
  probe_group=hostbench$$
  for name in delivered:DesktopCapturerWindows11CaptureLoop7deliverE \
              handed:VideoEncoderFallbackWrapper6EncodeERKN6webrtc10VideoFrame; do
    symbol=$(nm "$lib" | awk -v pattern="${name#*:}" '$3 ~ pattern && $3 !~ /cold/ { print $3; exit }')
    [ -n "$symbol" ] && perf probe -q -x "$lib" -a "$probe_group:${name%%:*}=$symbol" 2>/dev/null || return 1
  done
}

# CPU seconds (user and system, every thread, those ended included) of process `pid` so far.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.3f\n", ($12 + $13) / hz }' "/proc/$1/stat"
}

# --- The real program ------------------------------------------------------------------------------
# scripts/demo brings the session up; once it reports the session window, it is held (SIGSTOP) until
# the count is done, then let go to click, hang up and stop everything it started.
echo "host_session_bench: the real program (scripts/demo) ..."
TOVRELA_BUILD_DIR=$build bash scripts/demo >"$run/demo.log" 2>&1 &
demo=$!
pids+=($demo)
until grep -q '^demo: paired; the session window is up' "$run/demo.log"; do
  kill -0 "$demo" 2>/dev/null || { tail -n 20 "$run/demo.log" >&2; exit 1; }
  sleep 0.1
done
kill -STOP "$demo"
# Its children: the host runs with --host, the controller without arguments.
host_pid=$(ps -o pid=,args= --ppid "$demo" | awk '$2 ~ /\/host\/program\/Tovrela$/ && $3 == "--host" { print $1 }')
read -r host_display controller_display < <(sed -n 's/^demo: host display \(:[0-9]*\), controller display \(:[0-9]*\),.*/\1 \2/p' "$run/demo.log")
[ -n "$host_pid" ] && [ -n "$host_display" ] && [ -n "$controller_display" ] ||
  { echo "host_session_bench: the demo's host or displays not found" >&2; kill -CONT "$demo"; exit 1; }
host_app_log=$(dirname "$(readlink "/proc/$host_pid/exe")")/../data/Tovrela/logs/app.log

DISPLAY=$host_display "$bin/moving_picture" "$picture_fps" >"$run/picture.log" 2>&1 &
picture=$!
pids+=($picture)
for _ in $(seq 100); do grep -q 'drawing on' "$run/picture.log" && break; sleep 0.1; done
sleep "$settle"
counter=
if place_frame_probes "$host_pid"; then
  # perf takes a while to attach to every thread of the host and place the probes: it starts with
  # its counters off and turns them on and off when told, so that they count over the same seconds
  # as the host's CPU and the controller's updates.
  mkfifo "$run/perf.control" "$run/perf.ack"
  exec {perf_control}<>"$run/perf.control" {perf_ack}<>"$run/perf.ack"
  perf stat -x, -D -1 --control "fd:$perf_control,$perf_ack" -e "$probe_group:delivered,$probe_group:handed" \
    -p "$host_pid" -o "$run/frames.csv" 2>"$run/perf.log" &
  counter=$!
  pids+=($counter)
fi
# Has perf do `command` (enable, disable); fails if perf has ended instead.
tell_counter() {
  local reply=
  echo "$1" >&"$perf_control"
  until read -r -t 1 -u "$perf_ack" reply; do kill -0 "$counter" 2>/dev/null || return 1; done
  [ "$reply" = ack ]
}
# perf's first line that is not its note of turning the counters on or off.
perf_error() { grep -v -m1 '^Events \(en\|dis\)abled' "$run/perf.log" || true; }
if [ -n "$counter" ] && ! tell_counter enable; then
  echo "host_session_bench: perf stat ended before counting: $(perf_error)" >&2
  counter=
fi
host_before=$(cpu_seconds "$host_pid")
DISPLAY=$controller_display "$bin/screen_updates" "$seconds" >"$run/updates.txt"
host_after=$(cpu_seconds "$host_pid")
delivered=0 handed=0
if [ -n "$counter" ]; then
  if tell_counter disable; then
    kill -INT "$counter"
    wait "$counter" 2>/dev/null || true
    count_of() { awk -F, -v event=":$1" '$3 ~ event "$" { print $1 }' "$run/frames.csv"; }
    delivered=$(count_of delivered) handed=$(count_of handed)
  else
    echo "host_session_bench: perf stat ended while counting: $(perf_error)" >&2
  fi
fi
[ -z "${perf_control:-}" ] || exec {perf_control}>&- {perf_ack}<&-
# The session's encoding as the host applied it, when it logged it.
grep -o '编码档已改为 [^ ]* / [0-9]*kbps' "$host_app_log" | tail -n1 >"$run/encoding.txt" || true
kill "$picture"
wait "$picture" 2>/dev/null || true
kill -CONT "$demo"
status=0
wait "$demo" || status=$?
[ "$status" -eq 0 ] || { echo "host_session_bench: the demo failed after the count" >&2; tail -n 20 "$run/demo.log" >&2; exit 1; }
read -r updates _ measured _ <<<"$(sed 's/^updates //' "$run/updates.txt")"

# The session's size, rate and bitrate: as the host logged them, else the session's defaults.
width=1920 height=1080 fps=30 kbps=6000
if [[ $(cat "$run/encoding.txt") =~ ([0-9]+)x([0-9]+)@([0-9]+)fps\ /\ ([0-9]+)kbps ]]; then
  width=${BASH_REMATCH[1]} height=${BASH_REMATCH[2]} fps=${BASH_REMATCH[3]} kbps=${BASH_REMATCH[4]}
fi

# --- ffmpeg ------------------------------------------------------------------------------------------
echo "host_session_bench: ffmpeg at ${width}x${height} ${fps} fps ${kbps} kbps ..."
Xvfb -displayfd 3 -screen 0 "${width}x${height}x24" -nolisten tcp -noreset 3>"$run/display.txt" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 200); do [ -s "$run/display.txt" ] && break; sleep 0.1; done
display=:$(head -n1 "$run/display.txt")
DISPLAY=$display "$bin/moving_picture" "$picture_fps" >"$run/ffmpeg-picture.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q 'drawing on' "$run/ffmpeg-picture.log" && break; sleep 0.1; done
port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1] & ~1)')
ffmpeg -hide_banner -loglevel error -nostdin -f x11grab -framerate "$fps" -video_size "${width}x${height}" -i "$display" \
  -c:v libx264 -preset ultrafast -tune zerolatency -pix_fmt yuv420p -g $((2 * fps)) \
  -b:v "${kbps}k" -maxrate "${kbps}k" -bufsize "$((kbps / fps * 2))k" \
  -f rtp -sdp_file "$run/stream.sdp" "rtp://127.0.0.1:$port?pkt_size=1200" 2>"$run/sender.log" &
sender=$!
pids+=($sender)
for _ in $(seq 100); do [ -s "$run/stream.sdp" ] && break; sleep 0.1; done
ffmpeg -hide_banner -loglevel error -nostdin -protocol_whitelist file,udp,rtp -i "$run/stream.sdp" \
  -f null - -stats_period 0.1 -progress "$run/receiver.progress" 2>"$run/receiver.log" &
pids+=($!)
sleep "$settle"
decoded() { grep '^frame=' "$run/receiver.progress" | tail -n1 | cut -d= -f2; }
frames_before=$(decoded)
sender_before=$(cpu_seconds "$sender")
sleep "$seconds"
frames_after=$(decoded)
sender_after=$(cpu_seconds "$sender")

# --- The table -----------------------------------------------------------------------------------------
python3 - "$updates" "$measured" "$host_before" "$host_after" "$frames_before" "$frames_after" \
  "$sender_before" "$sender_after" "$seconds" "$fps" "${delivered:-0}" "${handed:-0}" <<'EOF_TABLE'
import sys
updates, measured, host0, host1, f0, f1, s0, s1, seconds, fps, delivered, handed = sys.argv[1:]
tovrela_fps = float(updates) / float(measured)
host_ms = (float(host1) - float(host0)) * 1000 / max(float(updates), 1)
ffmpeg_frames = int(f1 or 0) - int(f0 or 0)
ffmpeg_fps = ffmpeg_frames / float(seconds)
sender_ms = (float(s1) - float(s0)) * 1000 / max(ffmpeg_frames, 1)
print()
print("%-40s %12s %18s" % ("", "frames/s", "CPU ms per frame"))
print("%-40s %12.1f %18.2f" % ("Tovrela --host -> controller presented", tovrela_fps, host_ms))
print("%-40s %12.1f %18.2f" % ("ffmpeg x264 sender -> ffmpeg decoded", ffmpeg_fps, sender_ms))
if int(handed or 0) > 0:
    host_cpu_ms = (float(host1) - float(host0)) * 1000
    print()
    print("%-40s %12.1f" % ("host capture -> frames delivered", int(delivered) / float(measured)))
    print("%-40s %12.1f %18.2f" % ("host frames handed to the encoder", int(handed) / float(measured),
                                   host_cpu_ms / int(handed)))
else:
    print("(frames handed to the encoder not counted: perf with uprobes, as root, counts them)")
ratio = host_ms / sender_ms if sender_ms > 0 else 0
print()
print("controller fps %.1f of a %s fps session (goal >= 29: %s)" % (tovrela_fps, fps, "met" if tovrela_fps >= 29 else "missed"))
print("host CPU per frame / ffmpeg sender's = %.2f (goal <= 1.0: %s)" % (ratio, "met" if 0 < ratio <= 1.0 else "missed"))
EOF_TABLE
