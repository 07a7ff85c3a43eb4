#!/usr/bin/python3
"""A WHEP server for tests, on aiohttp and aiortc.

Every published stream is a media file <media-dir>/<stream>.mkv (H.264 and Opus, made with
ffmpeg), played in a loop. The endpoint is POST /whep/<stream> (or any path whose last segment
names the stream); "?session=1" opens a session without a stream, whose slots are bound later.
Answers carry a Location on /whep/resource/<id>, which takes PATCH (a new offer, 200 with the
answer), DELETE, and slot requests: POST with "slot", "stream" and the "paused", "audio", "active"
and "partner" queries. Slot N is the audio m-line 2N and the video m-line 2N+1.

Control, for the tests: GET /_control/requests lists every request so far; POST /_control/script
takes a JSON object of scripted failures ("offerStatus", "slowReplyMs", "noMedia",
"slotControl", "patchStatus"); POST /_control/drop closes every session.

Started with --ready-fd, it writes one JSON line {"port": N} to that descriptor once it listens.
"""

import argparse
import asyncio
import json
import os
import sys
import uuid

import aioice.ice
from aiohttp import web
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.contrib.media import MediaPlayer, MediaRelay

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


class Slot:
    def __init__(self):
        self.stream = ""
        self.paused = False
        self.audio = True


class Session:
    def __init__(self, pc, stream):
        self.pc = pc
        self.stream = stream
        self.slots = {}

    def slot(self, index):
        return self.slots.setdefault(index, Slot())


class Server:
    def __init__(self, media_dir):
        self.media_dir = media_dir
        self.sessions = {}
        self.players = {}
        self.relay = MediaRelay()
        self.requests = []
        self.script = {}

    def media_path(self, stream):
        if not stream or "/" in stream or stream.startswith("."):
            return None
        path = os.path.join(self.media_dir, stream + ".mkv")
        return path if os.path.exists(path) else None

    def player(self, stream):
        if stream not in self.players:
            self.players[stream] = MediaPlayer(self.media_path(stream), loop=True)
        return self.players[stream]

    def tracks(self, stream):
        if self.script.get("noMedia") or self.media_path(stream) is None:
            return None, None
        player = self.player(stream)
        return self.relay.subscribe(player.audio), self.relay.subscribe(player.video)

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
        audio_track, video_track = self.tracks(stream) if stream else (None, None)
        audio.sender.replaceTrack(audio_track if session.slot(index).audio else None)
        video.sender.replaceTrack(None if session.slot(index).paused else video_track)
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

    async def post_offer(self, request):
        offer = await self.record(request)
        status = self.script.get("offerStatus", 0)
        if status:
            return web.Response(status=status, text="scripted refusal")
        stream = request.path.rstrip("/").rsplit("/", 1)[-1]
        session_only = request.query.get("session") == "1"
        pc = RTCPeerConnection()
        session = Session(pc, "" if session_only else stream)
        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
        self.prepare_answer(session)
        if session.stream:
            self.bind(session, 0, session.stream)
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
            headers["X-Webrtc-Slot-Source"] = "live" if self.media_path(stream) else "idle"
        if not self.bind(session, index, stream):
            slot.stream = stream
            headers["X-Webrtc-Slot-State"] = "pending-negotiation"
            headers["X-Webrtc-Slot-Codecs"] = "H264,opus"
            return web.Response(status=202, headers=headers)
        headers["X-Webrtc-Slot-State"] = "bound" if stream else "unbound"
        return web.Response(status=200, headers=headers)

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
    app.router.add_post("/_control/script", server.control_script)
    app.router.add_post("/_control/drop", server.control_drop)
    app.router.add_route("PATCH", "/whep/resource/{id}", server.patch)
    app.router.add_delete("/whep/resource/{id}", server.delete)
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
