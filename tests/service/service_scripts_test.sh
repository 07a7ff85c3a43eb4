#!/bin/sh
# The install and removal scripts beside the program, against a system root in a temporary folder
# and a systemctl that records what it is asked.
set -eu
bin=$1
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/path"
cat >"$work/path/systemctl" <<'FAKE'
#!/bin/sh
echo "$*" >>"$TOVRELA_SYSTEM_ROOT/systemctl.log"
FAKE
chmod 755 "$work/path/systemctl"
export TOVRELA_SYSTEM_ROOT="$work/root"
mkdir -p "$TOVRELA_SYSTEM_ROOT"
PATH="$work/path:$PATH"

fail() { echo "FAILED: $*" >&2; exit 1; }

sh "$bin/install-service.sh" || fail "install exited $?"
unit="$TOVRELA_SYSTEM_ROOT/etc/systemd/system/TovrelaHostService.service"
rule="$TOVRELA_SYSTEM_ROOT/etc/polkit-1/rules.d/50-tovrela-host-service.rules"
cmp -s "$bin/TovrelaHostService.service" "$unit" || fail "unit not installed"
cmp -s "$bin/50-tovrela-host-service.rules" "$rule" || fail "rule not installed"
[ "$(stat -c %a "$unit")" = 644 ] || fail "unit mode"
grep -q "^ExecStart=/" "$unit" || fail "unit names no program"
printf 'daemon-reload\nenable TovrelaHostService.service\nrestart TovrelaHostService.service\n' >"$work/expected"
cmp -s "$work/expected" "$TOVRELA_SYSTEM_ROOT/systemctl.log" || fail "install calls: $(cat "$TOVRELA_SYSTEM_ROOT/systemctl.log")"

rm "$TOVRELA_SYSTEM_ROOT/systemctl.log"
sh "$bin/uninstall-service.sh" || fail "uninstall exited $?"
[ ! -e "$unit" ] && [ ! -e "$rule" ] || fail "files left after removal"
printf 'disable --now TovrelaHostService.service\ndaemon-reload\n' >"$work/expected"
cmp -s "$work/expected" "$TOVRELA_SYSTEM_ROOT/systemctl.log" || fail "uninstall calls: $(cat "$TOVRELA_SYSTEM_ROOT/systemctl.log")"

# Without the unit beside it the install changes nothing.
mkdir "$work/bare"
cp "$bin/install-service.sh" "$work/bare/"
rm -f "$TOVRELA_SYSTEM_ROOT/systemctl.log"
if sh "$work/bare/install-service.sh" 2>/dev/null; then fail "install without a unit succeeded"; fi
[ ! -e "$TOVRELA_SYSTEM_ROOT/systemctl.log" ] || fail "systemctl called without a unit"
echo "service scripts: ok"
