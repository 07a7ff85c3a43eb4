#!/usr/bin/python3
"""A WHIP and WHEP server for tests, on aiohttp and aiortc.

Every published stream is a media file <media-dir>/<stream>.mkv (H.264 and Opus, made with
ffmpeg), played in a loop as one live stream. The endpoint is POST /whep/<stream> (or any path
whose last segment names the stream); "?session=1" opens a session without a stream, whose slots are bound later.
Answers carry a Location on /whep/resource/<id>, which takes PATCH (a new offer, 200 with the
answer), DELETE, and slot requests: POST with "slot", "stream" and the "paused", "audio", "active"
and "partner" queries. Slot N is the audio m-line 2N and the video m-line 2N+1. In each answer
(the offer's and every PATCH's), a slot bound to a stream of one kind only gets its m-line of the
other kind answered inactive.

WHIP ingest: POST /whip/<stream> (or a path under /index/api/whip with "stream" in the query) takes
a publisher's offer and answers 201 with a Location on /whip/resource/<id>, which takes DELETE.
Every received RTP packet is counted per track (H.264 key frames too) and every frame decoded;
a published stream is served on the WHEP side under its name while the session lives, also to
the slots bound to the name before it was published. A slot that takes the publication's codecs
gets its media forwarded as a forwarding server does, without decoding and coding it again, with
the publisher's capture times in the slot's sender reports and key frame requests passed on;
other slots get it decoded and coded again. Each slot is a media stream of its own.

Control, for the tests: GET /_control/requests lists every request so far; POST /_control/script
takes a JSON object of scripted failures ("offerStatus", "slowReplyMs", "slowSlotReplyMs" (slot
requests only), "noMedia", "slotControl", "patchStatus"; "refuseOffers", a list of {path?, query?, status?} that refuse the
WHEP offers whose path and query string equal those given, with the status, 404 unless given; for
WHIP "whipStatuses", a list of statuses answered to the next offers one by one, "whipStatus",
answered to every offer, "whipEmptyAnswer", a 200 without body, and "whipDelaysMs", a list of
delays taken one by one by the next offers before their answer, as a server too slow for the
client's time limit); POST /_control/drop closes
every session; GET /_control/whip lists the WHIP sessions with their counters, per track
("tracks", by mid) and for the first audio and video track; GET /_control/whep lists the WHEP
sessions with their connection state and slots (stream, paused, audio, whether a video track
feeds it, and per kind how late after its capture time a frame of a file was handed to the sender
at most, "longestLateMs", and each stretch of frames handed over more than 50 ms late,
"lateStretches", [from when the first was due, when the last went] on the monotonic clock: the
fixture's own stalls).

Recording what a publisher sent: POST /_control/record with {"stream": name} keeps the decoded
pictures and audio of the first audio and video track of every later publication of that stream;
POST /_control/recording with {"stream": name, "path": file} writes what the newest such
publication received so far to a NUT file (raw I420 pictures, 16-bit PCM) and answers how it was
placed. Every frame is placed at the time the publisher captured it, on this host's monotonic
clock (CLOCK_MONOTONIC, the tests' steady clock): its RTP timestamp through the publisher's RTCP
sender reports (RTP time to NTP wall time), as a player synchronises audio with video; a track
without a sender report is placed by when its frames arrived. The answer gives each frame's
capture and arrival on that clock too ("delivery"), which its placing hides.

Started with --ready-fd, it writes one JSON line {"port": N} to that descriptor once it listens.
"""

import argparse
import asyncio
import errno
import fractions
import json
import os
import statistics
import sys
import time
import uuid

import aioice.ice
import aiortc.contrib.media
import av
# PyAV imports numpy on the first frame a session copies, which held the event loop 0.2 to 0.5 s
# as the first session's media began: its sound went out late and in a burst, and the client's
# jitter buffer kept that much more sound for seconds.
import numpy  # noqa: F401
from aiohttp import web
from aiortc import RTCPeerConnection, RTCSessionDescription, clock
from aiortc.contrib.media import MediaPlayer, MediaRelay, PlayerStreamTrack
from aiortc.mediastreams import MediaStreamError, MediaStreamTrack
from aiortc.rtcrtpreceiver import RTCRtpReceiver
from aiortc.rtcrtpsender import RTCRtpSender
from aiortc.rtp import RTCP_PSFB_PLI, RtcpByePacket, RtcpPsfbPacket, RtcpSrPacket

# The client sends its offer without candidates, so ICE only learns its address from its first
# check (a peer-reflexive candidate). aioice would give up at once with no remote candidate:
# wait for that first check instead, and offer a loopback candidate too.
_original_connect = aioice.ice.Connection.connect
_original_addresses = aioice.ice.get_host_addresses


async def _connect_after_first_check(self):
    loop = asyncio.get_event_loop()
    deadline = loop.time() + 20.0
    while not self._remote_candidates and not self._early_checks and loop.time() < deadline:
        await asyncio.sleep(0.02)
    await _original_connect(self)


def _host_addresses(use_ipv4, use_ipv6):
    addresses = _original_addresses(use_ipv4, False)
    if use_ipv4 and "127.0.0.1" not in addresses:
        addresses.append("127.0.0.1")
    return addresses


aioice.ice.Connection.connect = _connect_after_first_check
aioice.ice.get_host_addresses = _host_addresses


def _is_h264_key_frame(payload):
    """Whether an H.264 RTP payload carries (the start of) an IDR picture or an SPS."""
    if not payload:
        return False
    nal_type = payload[0] & 0x1F
    if nal_type in (5, 7):
        return True
    if nal_type == 24:  # STAP-A
        offset = 1
        while offset + 2 < len(payload):
            size = (payload[offset] << 8) | payload[offset + 1]
            if (payload[offset + 2] & 0x1F) in (5, 7):
                return True
            offset += 2 + size
        return False
    if nal_type == 28 and len(payload) > 1:  # FU-A
        return bool(payload[1] & 0x80) and (payload[1] & 0x1F) == 5
    return False


_original_handle_rtp = RTCRtpReceiver._handle_rtp_packet


async def _counting_handle_rtp(self, packet, arrival_time_ms):
    counter = getattr(self, "whip_counter", None)
    if counter is not None:
        codec = self._RTCRtpReceiver__codecs.get(packet.payload_type)
        mime = codec.mimeType.lower() if codec is not None else ""
        if packet.payload and not mime.endswith("/rtx"):
            counter["rtp"] += 1
            self.whip_ssrc = packet.ssrc
            if mime == "video/h264" and _is_h264_key_frame(packet.payload):
                counter["keyFrames"] += 1
            tap = getattr(self, "whip_tap", None)
            if tap is not None and tap.kind == "audio":
                tap.deliver(packet.timestamp, packet.payload)
    await _original_handle_rtp(self, packet, arrival_time_ms)


def _tap_completed_pictures(receiver, tap):
    """Hands every picture the receiver's jitter buffer completes to `tap` as well as to its
    decoder."""
    decoder_queue = receiver._RTCRtpReceiver__decoder_queue
    put = decoder_queue.put

    def put_and_tap(item, *args, **kwargs):
        if item is not None:
            _, encoded = item
            rtp = (receiver._RTCRtpReceiver__timestamp_mapper._origin + encoded.timestamp) % (1 << 32)
            tap.deliver(rtp, encoded.data)
        put(item, *args, **kwargs)

    decoder_queue.put = put_and_tap


RTCRtpReceiver._handle_rtp_packet = _counting_handle_rtp

# A publisher whose encodings go inactive says BYE for them; aiortc would stop decoding for good.
# The ingest keeps decoding, so that media resumed later is counted again.
_original_handle_rtcp = RTCRtpReceiver._handle_rtcp_packet


async def _handle_rtcp_keeping_decoder(self, packet):
    if isinstance(packet, RtcpByePacket) and getattr(self, "whip_counter", None) is not None:
        return
    reports = getattr(self, "whip_reports", None)
    if isinstance(packet, RtcpSrPacket) and reports is not None:
        reports.append((packet.ssrc, packet.sender_info.ntp_timestamp, packet.sender_info.rtp_timestamp))
    await _original_handle_rtcp(self, packet)


RTCRtpReceiver._handle_rtcp_packet = _handle_rtcp_keeping_decoder

# A slot that relays a publication reports the publisher's capture times in its sender reports,
# as a forwarding server passes on the publisher's own: a player then lines audio up with video
# as they were captured. (aiortc would report when it sent each frame, after decoding and
# buffering the two kinds for different times.)
_original_next_encoded_frame = RTCRtpSender._next_encoded_frame
_original_send_rtcp = RTCRtpSender._send_rtcp


async def _next_encoded_frame_with_capture_time(self, codec):
    # The RTP timestamp of the frame is the sending loop's origin plus the encoder's timestamp.
    origin = sys._getframe(1).f_locals.get("timestamp_origin")
    encoded = await _original_next_encoded_frame(self, codec)
    capture = getattr(self.track, "last_capture", None)
    self.whip_capture = None
    if origin is not None and capture is not None:
        self.whip_capture = ((origin + encoded.timestamp) & 0xFFFFFFFF, capture)
    return encoded


async def _send_rtcp_with_capture_time(self, packets):
    capture = getattr(self, "whip_capture", None)
    if capture is not None:
        rtp, wall = capture
        ntp = int((wall + _NTP_UNIX_OFFSET) * (1 << 32))
        for packet in packets:
            if isinstance(packet, RtcpSrPacket) and packet.ssrc == self._ssrc:
                packet.sender_info.ntp_timestamp = ntp
                packet.sender_info.rtp_timestamp = rtp
    await _original_send_rtcp(self, packets)


RTCRtpSender._next_encoded_frame = _next_encoded_frame_with_capture_time
RTCRtpSender._send_rtcp = _send_rtcp_with_capture_time

# A slot that forwards a publication asks its publisher for the key frame its subscriber asks for.
_original_sender_handle_rtcp = RTCRtpSender._handle_rtcp_packet


async def _handle_rtcp_forwarding_key_frame_requests(self, packet):
    if isinstance(packet, RtcpPsfbPacket) and packet.fmt == RTCP_PSFB_PLI:
        source = getattr(self.track, "source", None)
        if isinstance(source, ForwardedTrack):
            source.tap.request_key_frame()
    await _original_sender_handle_rtcp(self, packet)


RTCRtpSender._handle_rtcp_packet = _handle_rtcp_forwarding_key_frame_requests


# aiortc's sender reports pair an RTP timestamp with the time its packet left, after encoding
# (tens of milliseconds for video in this process, more under load), so a client lining audio up
# with video by them shows the pictures that much late. A media server stamps the time the frame
# was taken: the sender's reports take it from its track (a SlotFeed) when the track knows it.
def _get_report_ntp(self):
    return self.__dict__.get("_report_ntp", 0)


def _set_report_ntp(self, ntp):
    track = self.__dict__.get("_RTCRtpSender__track")
    taken = getattr(track, "taken_ntp", None)
    self.__dict__["_report_ntp"] = taken if taken else ntp


RTCRtpSender._RTCRtpSender__ntp_timestamp = property(_get_report_ntp, _set_report_ntp)


_NTP_UNIX_OFFSET = 2208988800


def _signed32(value):
    value %= 1 << 32
    return value - (1 << 32) if value >= 1 << 31 else value


class ReceiverClock:
    """Places what a received track carries on its publisher's clock, as a player does: through the
    publisher's RTCP sender reports (RTP time to NTP wall time) that the receiver kept."""

    def __init__(self, receiver):
        self.receiver = receiver

    def reports(self):
        ssrc = getattr(self.receiver, "whip_ssrc", None)
        return [r for r in list(self.receiver.whip_reports) if r[0] == ssrc]

    def wall_time(self, rtp, rate, nearest=False):
        """The publisher's wall time (Unix epoch) of RTP timestamp `rtp` by its newest sender
        report (with `nearest`, by the report nearest to it); None before the first report."""
        reports = self.reports()
        if not reports:
            return None
        if nearest:
            _, ntp, reported = min(reports, key=lambda r: abs(_signed32(rtp - r[2])))
        else:
            _, ntp, reported = reports[-1]
        wall = (ntp >> 32) - _NTP_UNIX_OFFSET + (ntp & 0xFFFFFFFF) / float(1 << 32)
        return wall + _signed32(rtp - reported) / float(rate)

    def frame_rtp(self, frame):
        """The RTP timestamp of a decoded frame (its pts counts from the first one's)."""
        return (self.receiver._RTCRtpReceiver__timestamp_mapper._origin + frame.pts) % (1 << 32)

    def capture_time(self, frame):
        """The publisher's wall time of a decoded frame's capture, or None."""
        return self.wall_time(self.frame_rtp(frame), 1 / frame.time_base)


class TrackRecording:
    """The decoded frames of one received track with their arrival times and RTP timestamps."""

    def __init__(self, kind, clock):
        self.kind = kind
        self.clock = clock
        self.frames = []  # (frame, arrival on the monotonic clock, RTP timestamp)

    def add(self, frame):
        self.frames.append((frame, time.monotonic(), self.clock.frame_rtp(frame)))

    def placed(self):
        """Each frame with the time it was captured on the monotonic clock (by the sender report
        nearest to it), and how they were placed."""
        frames = list(self.frames)
        described = {"frames": len(frames), "senderReports": len(self.clock.reports())}
        if not frames:
            return [], described
        to_monotonic = time.time() - time.monotonic()
        placed = []
        for frame, arrival, rtp in frames:
            wall = self.clock.wall_time(rtp, 1 / frame.time_base, nearest=True)
            if wall is None:
                described["placedBy"] = "arrival"
                return [(frame, arrival) for frame, arrival, _ in frames], described
            placed.append((frame, wall - to_monotonic))
        described["placedBy"] = "senderReports"
        # How long after its capture a frame came out of this receiver's decoder, by the median.
        described["latencyMs"] = statistics.median(
            arrival - at for (_, arrival, _), (_, at) in zip(frames, placed)) * 1000
        # Each frame's capture and arrival, [capture, arrival]: placed by its capture, a frame the
        # publisher held back with its timestamp right plays as if it had come in time, and only
        # its arrival shows what a viewer would have seen.
        described["delivery"] = [[round(at, 6), round(arrival, 6)]
                                 for (_, arrival, _), (_, at) in zip(frames, placed)]
        return placed, described


def write_recording(path, video, audio):
    """Writes the recorded tracks to a NUT file on the monotonic clock; how each was placed."""
    described = {"path": path}
    container = av.open(path, "w", format="nut")
    try:
        streams = []
        if video is not None and video.frames:
            placed, described["video"] = video.placed()
            first = placed[0][0]
            stream = container.add_stream("rawvideo", rate=90000)
            stream.width, stream.height, stream.pix_fmt = first.width, first.height, "yuv420p"
            stream.codec_context.time_base = fractions.Fraction(1, 1000000)
            streams.append((stream, "video", placed, fractions.Fraction(1, 1000000)))
        if audio is not None and audio.frames:
            placed, described["audio"] = audio.placed()
            first = placed[0][0]
            stream = container.add_stream("pcm_s16le", rate=first.sample_rate)
            stream.layout = first.layout.name
            streams.append((stream, "audio", placed, fractions.Fraction(1, first.sample_rate)))
        for stream, kind, placed, time_base in streams:
            last = None
            for frame, at in placed:
                pts = int(round(at / time_base))
                if last is not None and pts <= last:
                    continue  # a frame the jitter buffer let through twice
                last = pts
                frame = _own_copy(frame)
                if kind == "video" and (frame.width, frame.height) != (stream.width, stream.height):
                    frame = frame.reformat(width=stream.width, height=stream.height)
                frame.pts, frame.time_base = pts, time_base
                for packet in stream.encode(frame):
                    container.mux(packet)
            for packet in stream.encode():
                container.mux(packet)
    finally:
        container.close()
    return described


def _is_annexb_key_frame(data):
    """Whether an H.264 access unit in Annex B form holds an IDR picture or an SPS."""
    at = data.find(b"\x00\x00\x01")
    while at >= 0 and at + 3 < len(data):
        if data[at + 3] & 0x1F in (5, 7):
            return True
        at = data.find(b"\x00\x00\x01", at + 3)
    return False


class EncodedTap:
    """What the publisher of one received track sent, still encoded, for the slots that pass it on
    as a forwarding server does: without decoding and coding it again, which costs time that differs
    between audio and video and makes the timing bursty. Opus frames go on as their packets arrive,
    pictures as the jitter buffer completes them. Runs on the event loop."""

    def __init__(self, receiver, kind, clock):
        self.receiver = receiver
        self.kind = kind
        self.clock = clock
        self.feeds = set()
        self.last_rtp = None
        self.unwrapped = 0  # RTP time since the first frame, past wraps

    def deliver(self, rtp, data):
        if self.last_rtp is not None:
            self.unwrapped += _signed32(rtp - self.last_rtp)
        self.last_rtp = rtp
        key = self.kind == "audio" or _is_annexb_key_frame(data)
        for feed in list(self.feeds):
            feed.put(data, self.unwrapped, rtp, key)

    def subscribe(self):
        feed = ForwardedTrack(self)
        self.feeds.add(feed)
        return feed

    def request_key_frame(self):
        ssrc = getattr(self.receiver, "whip_ssrc", None)
        if self.kind == "video" and ssrc is not None:
            asyncio.ensure_future(self.receiver._send_rtcp_pli(ssrc))


class ForwardedTrack(MediaStreamTrack):
    """One slot's copy of an EncodedTap: encoded frames as packets a sender sends as they are. It
    starts on what comes after its first read (a picture stream on a key frame, which it asks the
    publisher for), not on what queued up while its connection was not yet up."""

    def __init__(self, tap):
        super().__init__()
        self.kind = tap.kind
        self.tap = tap
        self.queue = asyncio.Queue()
        self.started = False
        self.waiting_for_key = tap.kind == "video"
        self.last_capture = None  # the publisher's wall time of the last frame handed over

    def put(self, data, pts, rtp, key):
        self.queue.put_nowait((data, pts, rtp, key))

    async def recv(self):
        if not self.started:
            self.started = True
            while not self.queue.empty():
                self.queue.get_nowait()
            self.tap.request_key_frame()
        rate = 90000 if self.kind == "video" else 48000
        while True:
            data, pts, rtp, key = await self.queue.get()
            if self.waiting_for_key and not key:
                continue
            self.waiting_for_key = False
            packet = av.Packet(data)
            packet.pts, packet.time_base = pts, fractions.Fraction(1, rate)
            self.last_capture = self.tap.clock.wall_time(rtp, rate)
            return packet

    def stop(self):
        super().stop()
        self.tap.feeds.discard(self)


class Publication:
    """One WHIP session: its peer connection, counters per received track (by mid) and the first
    audio and video track, which the WHEP side serves (and records, when asked)."""

    def __init__(self, pc, stream):
        self.pc = pc
        self.connected_at = connected_at(pc)
        self.stream = stream
        self.deleted = False
        self.counters = {}
        self.first = {}
        self.tracks = {}
        self.tasks = []
        self.recordings = {}  # kind -> TrackRecording of the first track of that kind
        self.clocks = {}  # kind -> ReceiverClock of the first track of that kind
        self.taps = {}  # kind -> EncodedTap of the first track of that kind
        self.codecs = {}  # kind -> mime type of the codec answered for the first track of that kind

    def add(self, mid, kind, track):
        counter = {"mid": mid, "kind": kind, "rtp": 0, "keyFrames": 0, "frames": 0, "width": 0, "height": 0}
        self.counters[mid] = counter
        if kind not in self.first:
            self.first[kind] = counter
            self.tracks[kind] = track
        return counter

    def describe(self, resource):
        empty = {"rtp": 0, "keyFrames": 0, "frames": 0, "width": 0, "height": 0}
        return {"id": resource, "stream": self.stream, "deleted": self.deleted,
                "connectionState": self.pc.connectionState,
                "connectedAt": self.connected_at[0] if self.connected_at else None,
                "video": self.first.get("video", empty), "audio": self.first.get("audio", empty),
                "tracks": list(self.counters.values())}


class Slot:
    def __init__(self):
        self.stream = ""
        self.paused = False
        self.audio = True


def _own_copy(frame):
    """A frame of its own: an encoder rebases the times of the frame it is given (a picture's to
    the frame rate, losing their precision), and the relay hands one frame to every subscriber."""
    if isinstance(frame, av.AudioFrame):
        copy = av.AudioFrame.from_ndarray(frame.to_ndarray(), format=frame.format.name, layout=frame.layout.name)
        copy.sample_rate = frame.sample_rate
    else:
        copy = av.VideoFrame.from_ndarray(frame.to_ndarray(format="yuv420p"), format="yuv420p")
    copy.pts, copy.time_base = frame.pts, frame.time_base
    return copy


# A frame this much later than its capture time was late for a receiver's jitter buffer.
LATE_FRAME_SECONDS = 0.05
MAX_LATE_STRETCHES = 100


class SlotFeed(MediaStreamTrack):
    """The track a slot's sender keeps for good: the frames of its current source, which a bind
    switches at once. (Given to the sender itself, a source that never sends, such as the session
    of an answer its publisher gave up on, would hold the sender in its wait for good.)"""

    def __init__(self, kind):
        super().__init__()
        self.kind = kind
        self.source = None
        self.changed = asyncio.Event()
        self.taken_ntp = 0  # when the frame last handed out came from its source
        self.last_capture = None  # the publisher's wall time of the last frame handed over
        self.sending = None  # the source the last frame came from
        # How much later than its capture time a frame of a file was handed to the sender, at most:
        # the fixture's own stalls on a busy machine, which a receiver can only conceal; and each
        # stretch of frames late by more than LATE_FRAME_SECONDS, [from when the first was due, when
        # the last went] on the monotonic clock.
        self.longest_late = 0.0
        self.late_stretches = []

    def switch(self, source):
        if source is self.source:
            return
        old, self.source = self.source, source
        self.changed.set()
        if old is not None:
            old.stop()

    async def recv(self):
        while True:
            self.changed.clear()
            source = self.source
            if source is None:
                await self.changed.wait()
                continue
            frame = asyncio.ensure_future(source.recv())
            change = asyncio.ensure_future(self.changed.wait())
            await asyncio.wait({frame, change}, return_when=asyncio.FIRST_COMPLETED)
            change.cancel()
            if not frame.done():
                frame.cancel()
                continue
            try:
                frame = frame.result()
                self.taken_ntp = clock.current_ntp_time()
                if source is not self.sending:
                    frame = self.newest(source, frame)
                    self.sending = source
            except MediaStreamError:
                if self.source is source:
                    self.source = None
                continue
            if isinstance(source, ForwardedTrack):
                self.last_capture = source.last_capture
                return frame
            capture_clock = getattr(source, "whip_clock", None) or getattr(source, "clip_clock", None)
            self.last_capture = (capture_clock.capture_time(frame)
                                 if capture_clock is not None else None)
            if self.last_capture is not None and getattr(source, "clip_clock", None) is not None:
                self.note_lateness(time.time() - self.last_capture)
            return _own_copy(frame)

    def note_lateness(self, late):
        self.longest_late = max(self.longest_late, late)
        if late <= LATE_FRAME_SECONDS:
            return
        now = time.monotonic()
        stretches = self.late_stretches
        if stretches and now - late <= stretches[-1][1]:
            stretches[-1][1] = now
        else:
            stretches.append([now - late, now])
            del stretches[:-MAX_LATE_STRETCHES]

    @staticmethod
    def newest(source, frame):
        """The newest of the frames the relay queued for `source`: it queues every frame from the
        bind on, also while this slot's connection was not yet up to send them, and a forwarding
        server starts a subscriber on what is current rather than on that backlog."""
        queue = getattr(source, "_queue", None)
        while queue is not None and not queue.empty():
            newer = queue.get_nowait()
            if newer is None:
                queue.put_nowait(None)
                break
            frame = newer
        return frame


class ClipClock:
    """The one clock of a media file's tracks, as a live source has: a frame of either kind is
    taken at start + its time in the file, and that is its capture time in the sender reports.
    aiortc paces each track of a player from that track's own first frame, so the tracks keep
    for good however far apart their first frames came out of the decoder (the first sound some
    0.2 s after the first picture), and the sender reports stamp that skew as capture times: a
    receiver then plays it faithfully. The clock starts once every track of the file has its
    first frame decoded."""

    # How long a track waits for the others' first frames: a file may lack a kind.
    FIRST_FRAMES_WAIT = 1.0

    def __init__(self, tracks):
        self.tracks = tracks
        self.start = None  # Unix time of the file's time 0

    async def due(self, frame):
        """When `frame` is to be taken (Unix time)."""
        if self.start is None:
            deadline = time.time() + self.FIRST_FRAMES_WAIT
            while (self.start is None and time.time() < deadline
                   and not all(t.clip_ready or not t._queue.empty() for t in self.tracks)):
                await asyncio.sleep(0.005)
            if self.start is None:
                self.start = time.time() - frame.time
        return self.start + frame.time

    def capture_time(self, frame):
        """The Unix time `frame` was taken, or None before the clock started."""
        return None if self.start is None else self.start + frame.time


class ClipTrack(PlayerStreamTrack):
    """A track of a media file's player, paced by the file's ClipClock instead of its own."""

    async def recv(self):
        if self.readyState != "live":
            raise MediaStreamError
        self._player._start(self)
        frame = await self._queue.get()
        if frame is None:
            self.stop()
            raise MediaStreamError
        self.clip_ready = True
        due = await self.clip_clock.due(frame)
        wait = due - time.time()
        if wait > 0:
            await asyncio.sleep(wait)
        return frame


def _decode_clip_in_loops(loop, container, streams, audio_track, video_track, quit_event, throttle_playback,
                          loop_playback):
    """Decodes a media file for its player's tracks (in place of aiortc's worker, which takes the
    same arguments), over and over when it loops, as one live stream: every frame's time counts
    from the first time through, and each time through starts, for both kinds at once, where the
    longer kind of the one before ended. aiortc's own worker starts the pictures' times over at
    each loop while the sound's go on, so a receiver took every picture after the first loop for
    one from the past and showed none for seconds. Runs on a thread of its own."""
    rate = 48000
    video_stream = next((s for s in streams if s.type == "video"), None)
    frame_interval = 1 / float(video_stream.average_rate) if video_stream is not None and video_stream.average_rate \
        else 0.0
    offset = 0.0  # where this time through starts, in seconds of the stream
    ended = 0.0  # where this time through has ended so far, from its start
    sound_samples = 0  # of this time through
    first_picture_pts = None
    resampler = av.AudioResampler(format="s16", layout="stereo", rate=rate, frame_size=rate // 50)
    started = time.time()

    def put(track, frame):
        asyncio.run_coroutine_threadsafe(track._queue.put(frame), loop)

    def put_sound(frames):
        nonlocal sound_samples, ended
        for sound in frames:
            sound.pts = round(offset * rate) + sound_samples
            sound.time_base = fractions.Fraction(1, rate)
            sound_samples += sound.samples
            ended = max(ended, sound_samples / rate)
            put(audio_track, sound)

    while not quit_event.is_set():
        try:
            frame = next(container.decode(*streams))
        except Exception as exc:
            if isinstance(exc, av.FFmpegError) and exc.errno == errno.EAGAIN:
                time.sleep(0.01)
                continue
            if isinstance(exc, StopIteration) and loop_playback:
                if audio_track is not None:
                    put_sound(resampler.resample(None))
                    resampler = av.AudioResampler(format="s16", layout="stereo", rate=rate, frame_size=rate // 50)
                offset, ended, sound_samples = offset + ended, 0.0, 0
                container.seek(0)
                continue
            for track in (audio_track, video_track):
                if track is not None:
                    put(track, None)
            return
        # Up to a second ahead of real time.
        if throttle_playback and offset + ended > time.time() - started + 1:
            time.sleep(0.1)
        if isinstance(frame, av.AudioFrame) and audio_track is not None:
            put_sound(resampler.resample(frame))
        elif isinstance(frame, av.VideoFrame) and video_track is not None and frame.pts is not None:
            if first_picture_pts is None:
                first_picture_pts = frame.pts
            frame.pts -= first_picture_pts
            ended = max(ended, float(frame.pts * frame.time_base) + frame_interval)
            frame.pts += round(offset / frame.time_base)
            put(video_track, frame)


aiortc.contrib.media.player_worker_decode = _decode_clip_in_loops


def clip_player(path):
    """A looping player of a media file whose tracks keep one clock (its `clip_clock`)."""
    player = MediaPlayer(path, loop=True)
    tracks = [t for t in (player.audio, player.video) if t is not None]
    player.clip_clock = ClipClock(tracks)
    for track in tracks:
        track.__class__ = ClipTrack
        track.clip_clock = player.clip_clock
        track.clip_ready = False  # it has had its first frame
    return player


def connected_at(pc):
    """A list holding the monotonic time `pc` first became connected, once it has: when the peer
    could first carry media, by this side's clock (the tests' steady clock)."""
    at = []

    @pc.on("connectionstatechange")
    def on_state():
        if pc.connectionState == "connected" and not at:
            at.append(time.monotonic())

    return at


class Session:
    def __init__(self, pc, stream):
        self.id = uuid.uuid4().hex
        self.pc = pc
        self.connected_at = connected_at(pc)
        self.stream = stream
        self.slots = {}
        self.feeds = {}  # slot -> (audio SlotFeed, video SlotFeed)

    def slot(self, index):
        return self.slots.setdefault(index, Slot())

    def feed(self, index):
        if index not in self.feeds:
            self.feeds[index] = (SlotFeed("audio"), SlotFeed("video"))
        return self.feeds[index]


class Server:
    def __init__(self, media_dir):
        self.media_dir = media_dir
        self.sessions = {}
        self.players = {}
        self.relay = MediaRelay()
        self.requests = []
        self.script = {}
        self.publications = {}
        self.published = {}
        self.offers = 0
        self.newest_offer = {}  # stream -> number of its newest WHIP offer
        self.recorded_streams = set()
        self.recorded = {}  # stream -> its newest recorded Publication

    def media_path(self, stream):
        if not stream or "/" in stream or stream.startswith("."):
            return None
        path = os.path.join(self.media_dir, stream + ".mkv")
        return path if os.path.exists(path) else None

    def player(self, stream):
        if stream not in self.players:
            self.players[stream] = clip_player(self.media_path(stream))
        return self.players[stream]

    def live(self, stream):
        return stream in self.published or self.media_path(stream) is not None

    def tracks(self, stream, codecs=None):
        """The audio and video sources of `stream` for a slot whose senders use `codecs` (kind ->
        mime type): a publication's encoded media where the slot takes its codec, else frames
        decoded and coded again."""
        if self.script.get("noMedia"):
            return None, None
        if stream in self.published:
            publication = self.published[stream]
            sources = []
            for kind in ("audio", "video"):
                track = publication.tracks.get(kind)
                if track is None:
                    sources.append(None)
                elif (codecs or {}).get(kind) == publication.codecs.get(kind):
                    sources.append(publication.taps[kind].subscribe())
                else:
                    proxy = self.relay.subscribe(track)
                    proxy.whip_clock = publication.clocks.get(kind)
                    sources.append(proxy)
            return tuple(sources)
        if self.media_path(stream) is None:
            return None, None
        player = self.player(stream)
        sources = []
        for track in (player.audio, player.video):
            proxy = self.relay.subscribe(track) if track is not None else None
            if proxy is not None:
                proxy.clip_clock = player.clip_clock
            sources.append(proxy)
        return tuple(sources)

    async def record(self, request):
        body = await request.read()
        self.requests.append({
            "method": request.method,
            "path": request.path,
            "query": request.query_string,
            "host": request.headers.get("Host", ""),
            "userAgent": request.headers.get("User-Agent", ""),
            "contentType": request.headers.get("Content-Type", ""),
            "body": body.decode("utf-8", "replace"),
            "bodyBytes": len(body),
        })
        delay = self.script.get("slowReplyMs", 0)
        if delay:
            await asyncio.sleep(delay / 1000.0)
        return body.decode("utf-8", "replace")

    def bind(self, session, index, stream):
        """Feeds slot `index` from `stream` (nothing when empty). False when the slot has no
        transceivers yet."""
        by_mid = {t.mid: t for t in session.pc.getTransceivers()}
        audio, video = by_mid.get(str(2 * index)), by_mid.get(str(2 * index + 1))
        if audio is None or video is None:
            return False
        session.slot(index).stream = stream
        codecs = {t.kind: t._codecs[0].mimeType.lower() for t in (audio, video) if t._codecs}
        audio_track, video_track = self.tracks(stream, codecs) if stream else (None, None)
        audio_feed, video_feed = session.feed(index)
        audio_feed.switch(audio_track if session.slot(index).audio else None)
        video_feed.switch(None if session.slot(index).paused else video_track)
        for sender, feed in ((audio.sender, audio_feed), (video.sender, video_feed)):
            if sender.track is not feed:
                sender.replaceTrack(feed)
        return True

    def prepare_answer(self, session):
        for transceiver in session.pc.getTransceivers():
            if transceiver._offerDirection in ("sendonly", "sendrecv"):
                transceiver.direction = "sendonly"
            # The media files are H.264 and Opus: answer those first when the client takes them.
            preferred = "video/H264" if transceiver.kind == "video" else "audio/opus"
            codecs = transceiver._codecs
            transceiver._codecs = [c for c in codecs if c.mimeType.lower() == preferred.lower()] + [
                c for c in codecs if c.mimeType.lower() != preferred.lower()]
            # Each slot is a stream of its own, its audio and video one media stream: a receiver
            # synchronises a slot's video with its own audio, not with another slot's (aiortc gives
            # every track of a connection the same stream).
            if transceiver.mid is not None and transceiver.mid.isdigit():
                transceiver.sender._stream_id = "%s-slot%d" % (session.id, int(transceiver.mid) // 2)

    def kinds(self, stream):
        """The kinds of media `stream` has: its publication's tracks, else its file's."""
        if stream in self.published:
            return set(self.published[stream].tracks)
        if self.media_path(stream) is None:
            return set()
        player = self.player(stream)
        return {kind for kind, track in (("audio", player.audio), ("video", player.video)) if track is not None}

    def answer_missing_kinds_inactive(self, session):
        """A slot bound to a stream with media of one kind only gets its m-line of the other kind
        answered inactive, as a forwarding server answers a kind its source lacks: the client then
        knows it receives nothing of that kind on the slot (and, after a bind to such a stream,
        learns it from the next answer)."""
        if self.script.get("noMedia"):
            return  # no media at all (scripted): the answer stays as offered
        by_mid = {t.mid: t for t in session.pc.getTransceivers()}
        for index, slot in session.slots.items():
            kinds = self.kinds(slot.stream) if slot.stream else set()
            if not kinds:
                continue  # unbound, or nothing of the stream yet: the answer stays as offered
            for offset, kind in enumerate(("audio", "video")):
                transceiver = by_mid.get(str(2 * index + offset))
                if kind not in kinds and transceiver is not None:
                    transceiver.direction = "inactive"

    async def post_offer(self, request):
        offer = await self.record(request)
        status = self.script.get("offerStatus", 0)
        if status:
            return web.Response(status=status, text="scripted refusal")
        for rule in self.script.get("refuseOffers") or []:
            if rule.get("path", request.path) == request.path and rule.get("query", request.query_string) == \
                    request.query_string:
                return web.Response(status=rule.get("status", 404), text="scripted refusal")
        stream = request.path.rstrip("/").rsplit("/", 1)[-1]
        session_only = request.query.get("session") == "1"
        pc = RTCPeerConnection()
        session = Session(pc, "" if session_only else stream)
        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
        self.prepare_answer(session)
        if session.stream:
            self.bind(session, 0, session.stream)
            self.answer_missing_kinds_inactive(session)
        await pc.setLocalDescription(await pc.createAnswer())
        resource = uuid.uuid4().hex
        self.sessions[resource] = session
        return web.Response(status=201, text=pc.localDescription.sdp, content_type="application/sdp",
                            headers={"Location": "/whep/resource/" + resource})

    async def patch(self, request):
        offer = await self.record(request)
        session = self.sessions.get(request.match_info["id"])
        if session is None:
            return web.Response(status=404)
        status = self.script.get("patchStatus", 0)
        if status:
            return web.Response(status=status, text="scripted refusal")
        await session.pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
        self.prepare_answer(session)
        for index, slot in list(session.slots.items()):
            if slot.stream:
                self.bind(session, index, slot.stream)
        self.answer_missing_kinds_inactive(session)
        await session.pc.setLocalDescription(await session.pc.createAnswer())
        return web.Response(status=200, text=session.pc.localDescription.sdp,
                            content_type="application/sdp")

    async def delete(self, request):
        await self.record(request)
        session = self.sessions.pop(request.match_info["id"], None)
        if session is None:
            return web.Response(status=404)
        await session.pc.close()
        return web.Response(status=200)

    async def slot_request(self, request, resource):
        await self.record(request)
        delay = self.script.get("slowSlotReplyMs", 0)
        if delay:
            await asyncio.sleep(delay / 1000.0)
        if self.script.get("slotControl") is False:
            return web.Response(status=405, headers={"X-Webrtc-Slot-Reject": "no slot control"})
        session = self.sessions.get(resource)
        if session is None:
            return web.Response(status=404, headers={"X-Webrtc-Slot-Reject": "no session"})
        query = request.query
        try:
            index = int(query.get("slot", ""))
        except ValueError:
            return web.Response(status=400, headers={"X-Webrtc-Slot-Reject": "bad slot"})
        slot = session.slot(index)
        if "audio" in query:
            slot.audio = query["audio"] != "0"
        if "active" in query:
            slot.paused = query["active"] == "0"
            partner = query.get("partner")
            if partner is not None and slot.paused is False:
                session.slot(int(partner)).paused = True
                self.bind(session, int(partner), session.slot(int(partner)).stream)
        if "audio" in query or "active" in query:
            self.bind(session, index, slot.stream)
            return web.Response(status=200)
        stream = query.get("stream", "")
        slot.paused = query.get("paused") == "1"
        slot.audio = query.get("audio") != "0"
        headers = {}
        if stream:
            headers["X-Webrtc-Slot-Source"] = "live" if self.live(stream) else "idle"
        if not self.bind(session, index, stream):
            slot.stream = stream
            headers["X-Webrtc-Slot-State"] = "pending-negotiation"
            headers["X-Webrtc-Slot-Codecs"] = "H264,opus"
            return web.Response(status=202, headers=headers)
        headers["X-Webrtc-Slot-State"] = "bound" if stream else "unbound"
        return web.Response(status=200, headers=headers)

    async def consume(self, counter, kind, track, recording=None):
        while True:
            try:
                frame = await track.recv()
            except (MediaStreamError, asyncio.CancelledError):
                return
            counter["frames"] += 1
            if recording is not None:
                recording.add(frame)
            if kind == "video":
                counter["width"], counter["height"] = frame.width, frame.height

    async def post_whip(self, request, stream):
        offer = await self.record(request)
        self.offers += 1
        number = self.offers
        if stream:
            self.newest_offer[stream] = number
        statuses = self.script.get("whipStatuses") or []
        if statuses:
            status = statuses.pop(0)
            return web.Response(status=status, text="scripted refusal")
        status = self.script.get("whipStatus", 0)
        if status:
            return web.Response(status=status, text="scripted refusal")
        if self.script.get("whipEmptyAnswer"):
            return web.Response(status=200)
        pc = RTCPeerConnection()
        publication = Publication(pc, stream)
        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
        for transceiver in pc.getTransceivers():
            track = transceiver.receiver.track
            counter = publication.add(transceiver.mid, transceiver.kind, track)
            transceiver.receiver.whip_counter = counter
            transceiver.receiver.whip_reports = []
            transceiver.direction = "recvonly"
            recording = None
            if transceiver.kind not in publication.clocks:
                clock = ReceiverClock(transceiver.receiver)
                publication.clocks[transceiver.kind] = clock
                tap = EncodedTap(transceiver.receiver, transceiver.kind, clock)
                publication.taps[transceiver.kind] = tap
                transceiver.receiver.whip_tap = tap
                if transceiver.kind == "video":
                    _tap_completed_pictures(transceiver.receiver, tap)
                if stream in self.recorded_streams:
                    recording = TrackRecording(transceiver.kind, publication.clocks[transceiver.kind])
                    publication.recordings[transceiver.kind] = recording
            publication.tasks.append(asyncio.ensure_future(
                self.consume(counter, transceiver.kind, self.relay.subscribe(track), recording)))
        await pc.setLocalDescription(await pc.createAnswer())
        for transceiver in pc.getTransceivers():
            if transceiver.kind not in publication.codecs and transceiver._codecs:
                publication.codecs[transceiver.kind] = transceiver._codecs[0].mimeType.lower()
        delays = self.script.get("whipDelaysMs") or []
        if delays:
            await asyncio.sleep(delays.pop(0) / 1000.0)
        resource = uuid.uuid4().hex
        self.publications[resource] = publication
        if publication.recordings:
            self.recorded[stream] = publication
        # The newest offer publishes the stream: an answer finished after a client's retry (it gave
        # up waiting) is a session nobody sends on.
        if stream and self.newest_offer.get(stream) == number:
            self.published[stream] = publication
            # Slots bound to the stream while it was idle get its media now that it is live.
            for session in list(self.sessions.values()):
                for index, slot in list(session.slots.items()):
                    if slot.stream == stream:
                        self.bind(session, index, stream)
        return web.Response(status=201, text=pc.localDescription.sdp, content_type="application/sdp",
                            headers={"Location": "/whip/resource/" + resource})

    async def delete_whip(self, request):
        await self.record(request)
        publication = self.publications.get(request.match_info["id"])
        if publication is None or publication.deleted:
            return web.Response(status=404)
        publication.deleted = True
        if self.published.get(publication.stream) is publication:
            del self.published[publication.stream]
        for task in publication.tasks:
            task.cancel()
        await publication.pc.close()
        return web.Response(status=200)

    async def control_whip(self, request):
        return web.json_response([p.describe(r) for r, p in self.publications.items()])

    async def control_whep(self, request):
        listing = []
        for resource, session in self.sessions.items():
            slots = []
            for index, slot in sorted(session.slots.items()):
                audio, video = session.feeds.get(index, (None, None))
                slots.append({"slot": index, "stream": slot.stream, "paused": slot.paused, "audio": slot.audio,
                              "fed": video is not None and video.source is not None,
                              "longestLateMs": {feed.kind: round(feed.longest_late * 1000)
                                                for feed in (audio, video) if feed is not None},
                              "lateStretches": {feed.kind: feed.late_stretches
                                                for feed in (audio, video) if feed is not None}})
            listing.append({"id": resource, "connectionState": session.pc.connectionState,
                            "connectedAt": session.connected_at[0] if session.connected_at else None,
                            "slots": slots})
        return web.json_response(listing)

    async def control_record(self, request):
        self.recorded_streams.add(json.loads(await request.text())["stream"])
        return web.json_response({"ok": True})

    async def control_recording(self, request):
        asked = json.loads(await request.text())
        publication = self.recorded.get(asked["stream"])
        if publication is None:
            return web.json_response({"error": "nothing recorded of that stream"}, status=404)
        described = await asyncio.get_event_loop().run_in_executor(
            None, write_recording, asked["path"], publication.recordings.get("video"),
            publication.recordings.get("audio"))
        return web.json_response(described)

    async def control_requests(self, request):
        return web.json_response(self.requests)

    async def control_script(self, request):
        self.script = json.loads(await request.text() or "{}") or {}
        return web.json_response({"ok": True})

    async def control_drop(self, request):
        sessions, self.sessions = list(self.sessions.values()), {}
        for session in sessions:
            await session.pc.close()
        return web.json_response({"dropped": len(sessions)})

    async def any_post(self, request):
        if request.path.startswith("/whep/resource/"):
            return await self.slot_request(request, request.path.rsplit("/", 1)[-1])
        if request.path.startswith("/whip/"):
            return await self.post_whip(request, request.path.rstrip("/").rsplit("/", 1)[-1])
        if request.path.startswith("/index/api/whip"):
            return await self.post_whip(request, request.query.get("stream", ""))
        return await self.post_offer(request)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--media-dir", required=True)
    parser.add_argument("--ready-fd", type=int, default=-1)
    args = parser.parse_args()

    server = Server(args.media_dir)
    app = web.Application()
    app.router.add_get("/_control/requests", server.control_requests)
    app.router.add_get("/_control/whip", server.control_whip)
    app.router.add_get("/_control/whep", server.control_whep)
    app.router.add_post("/_control/script", server.control_script)
    app.router.add_post("/_control/drop", server.control_drop)
    app.router.add_post("/_control/record", server.control_record)
    app.router.add_post("/_control/recording", server.control_recording)
    app.router.add_route("PATCH", "/whep/resource/{id}", server.patch)
    app.router.add_delete("/whep/resource/{id}", server.delete)
    app.router.add_delete("/whip/resource/{id}", server.delete_whip)
    app.router.add_post("/{tail:.*}", server.any_post)

    async def run():
        runner = web.AppRunner(app)
        await runner.setup()
        site = web.TCPSite(runner, args.host, args.port)
        await site.start()
        port = site._server.sockets[0].getsockname()[1]
        if args.ready_fd >= 0:
            os.write(args.ready_fd, (json.dumps({"port": port}) + "\n").encode())
            os.close(args.ready_fd)
        else:
            print(json.dumps({"port": port}), flush=True)
        await asyncio.Event().wait()

    asyncio.run(run())


if __name__ == "__main__":
    sys.exit(main())
