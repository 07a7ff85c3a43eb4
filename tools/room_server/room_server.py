#!/usr/bin/python3
"""A room signaling server for tests and demos.

Speaks the room protocol over ws:// (or wss:// with --cert/--key): JOIN with JOIN_OK (roster,
TURN, limits, room state version), ACKs, relay of OFFER/ANSWER/ICE/MESSAGE/CONTROL, READY for
one-to-one rooms, PONG with the room version, ROOM_UPDATE and ROOM_SNAPSHOT, LEAVE and BYE.

A test scripts it over a second TCP port: one JSON object per line in, one JSON line out.
Commands ("cmd"):
  config_room   {room, joinOk?, joinOkFor?, rosterFor?, memberFields?, refuseJoin?, dropAcks?,
                 readyTurn?, roomSync?, silent?, keepOnDisconnect?, holdRelay?}
                 holdRelay keeps the room's relayed messages (and their ACKs) until "release".
                 joinOk is merged into every JOIN_OK of the room, then joinOkFor[user] into that
                 user's; rosterFor[user] lists records added to that user's JOIN_OK participants;
                 memberFields[user] is merged into that member's record wherever it is sent.
  release       {room}               end holdRelay and relay what it kept, in order
  send          {user, message}      send a message (envelope filled in) to a member
  close         {user, code, reason} close a member's socket with a close code
  received      {user?, type?, conn?} messages received so far
  wait          {user?, type, conn?, count?, timeout?}  like received, waiting until count arrived
  connections   {}                   every socket so far with its Authorization header
  members       {room}               the members of a room
The listening ports are written as one JSON line to --ready-fd (and stdout) once both are open.
"""

import argparse
import asyncio
import itertools
import json
import ssl
import time

import websockets

START = time.time()


def now_ms():
    return int(time.time() * 1000)


class Member:
    def __init__(self, conn, user, room, join):
        self.conn = conn
        self.user = user
        self.room = room
        self.connection_id = conn.id
        self.presence_ver = 1
        self.state = {}
        self.call_type = join.get("callType", 0)


class Conn:
    ids = itertools.count(1)

    def __init__(self, ws, auth, path):
        self.id = "c%d" % next(Conn.ids)
        self.ws = ws
        self.auth = auth
        self.path = path
        self.member = None
        self.seq = itertools.count(1)


class Room:
    def __init__(self, name):
        self.name = name
        self.members = {}
        self.config = {}
        self.held = []  # (conn, message) kept while holdRelay is set
        self.epoch = "e1"
        self.ver = 0


class Server:
    def __init__(self):
        self.rooms = {}
        self.conns = []
        self.log = []
        self.changed = asyncio.Condition()

    def room(self, name):
        if name not in self.rooms:
            self.rooms[name] = Room(name)
        return self.rooms[name]

    def member(self, user):
        for room in self.rooms.values():
            if user in room.members:
                return room.members[user]
        return None

    async def send(self, conn, type_, payload, frm="", seq=None, to=""):
        if conn is None:
            return
        message = {
            "protocolVersion": 1, "type": type_, "from": frm, "to": to,
            "seq": seq if seq is not None else 0, "timestamp": now_ms(),
            "channelName": conn.member.room.name if conn.member else "", "payload": payload,
        }
        try:
            await conn.ws.send(json.dumps(message, ensure_ascii=False))
        except websockets.ConnectionClosed:
            pass

    async def record(self, conn, message):
        async with self.changed:
            self.log.append({"conn": conn.id, "user": conn.member.user if conn.member else message.get("from", ""),
                             "auth": conn.auth, "msg": message})
            self.changed.notify_all()

    def record_of(self, member):
        record = {"userId": member.user, "connectionId": member.connection_id,
                  "presenceVer": member.presence_ver, "role": "MEMBER"}
        record.update(member.room.config.get("memberFields", {}).get(member.user, {}))
        record.update(member.state)
        return record

    async def ack(self, conn, message, type_="MESSAGE_ACK"):
        room = conn.member.room if conn.member else None
        drop = room.config.get("dropAcks", []) if room else []
        if message.get("type") in drop:
            return
        await self.send(conn, type_, {}, seq=message.get("seq", 0))

    async def room_update(self, room, event):
        if not room.config.get("roomSync"):
            return
        room.ver += 1
        event["ver"] = room.ver
        for other in room.members.values():
            await self.send(other.conn, "ROOM_UPDATE", {"roomEpoch": room.epoch, "events": [event]})

    async def on_join(self, conn, message):
        room = self.room(message.get("channelName", ""))
        user = message.get("from", "")
        payload = message.get("payload") if isinstance(message.get("payload"), dict) else {}
        refuse = room.config.get("refuseJoin")
        if refuse:
            if not (refuse.get("onlyPublishing") and not payload.get("publishing")):
                await self.send(conn, "ERROR", {"code": refuse.get("code"), "message": refuse.get("message", "")},
                                seq=message.get("seq", 0))
                return
        old = room.members.get(user)
        member = Member(conn, user, room, message)
        if old is not None:
            member.presence_ver = old.presence_ver + 1
            member.state = old.state
            if old.conn is not None:
                old.conn.member = None
        conn.member = member
        room.members[user] = member
        others = [m for u, m in room.members.items() if u != user]
        ok = {"role": "MEMBER", "channelId": room.name, "maxParticipants": 6,
              "participants": [self.record_of(m) for m in others],
              "publishAudioAllowed": True, "publishVideoAllowed": True}
        if old is not None:
            ok["joinStatus"] = "REPLACED"
        if room.config.get("roomSync") and payload.get("roomSync") == 2:
            ok.update({"roomSync": 2, "roomEpoch": room.epoch, "roomVer": room.ver})
        ok.update(room.config.get("joinOk", {}))
        ok.update(room.config.get("joinOkFor", {}).get(user, {}))
        ok["participants"] = ok.get("participants", []) + room.config.get("rosterFor", {}).get(user, [])
        if not room.config.get("silent"):
            await self.send(conn, "JOIN_OK", ok, seq=message.get("seq", 0))
        joined = self.record_of(member)
        if not room.config.get("roomSync"):
            for other in others:
                await self.send(other.conn, "JOIN", joined, frm=user)
        await self.room_update(room, dict(joined, type="JOIN"))
        if member.call_type == 0 and len(others) == 1:
            peer = others[0]
            turn = room.config.get("readyTurn")
            ready = {"role": "CALLEE", "peerId": peer.user}
            if turn:
                ready["turn"] = turn
            await self.send(conn, "READY", ready)
            await self.send(peer.conn, "READY", {"role": "CALLER", "peerId": user})

    async def on_leave(self, member, reason):
        room = member.room
        if room.members.get(member.user) is not member:
            return
        del room.members[member.user]
        if member.conn is not None:
            member.conn.member = None
        if not room.config.get("roomSync"):
            for other in room.members.values():
                await self.send(other.conn, "LEAVE", {"reason": reason}, frm=member.user)
        await self.room_update(room, {"type": "LEAVE", "userId": member.user, "presenceVer": member.presence_ver,
                                      "reason": reason})

    async def relay(self, conn, message):
        member = conn.member
        if member.room.config.get("holdRelay"):
            member.room.held.append((conn, message))
            return
        target = message.get("to", "")
        payload = message.get("payload", {})
        type_ = message.get("type")
        if target:
            peer = member.room.members.get(target)
            if peer is None:
                await self.send(conn, "ERROR", {"code": "user_offline", "message": target + " is offline"},
                                seq=message.get("seq", 0))
                return
            await self.send(peer.conn, type_, payload, frm=member.user, to=target)
        else:
            for other in list(member.room.members.values()):
                if other is not member:
                    await self.send(other.conn, type_, payload, frm=member.user)
        await self.ack(conn, message)

    async def handle(self, conn, message):
        type_ = message.get("type")
        seq = message.get("seq", 0)
        member = conn.member
        if type_ == "PING":
            pong = {}
            if member and member.room.config.get("roomSync"):
                pong = {"roomVer": member.room.ver, "roomEpoch": member.room.epoch}
            await self.send(conn, "PONG", pong, seq=seq)
        elif type_ == "JOIN":
            await self.on_join(conn, message)
        elif type_ == "AUTH":
            await self.send(conn, "AUTH_OK", {}, seq=seq)
        elif member is None:
            await self.send(conn, "ERROR", {"code": "not_joined", "message": "JOIN first"}, seq=seq)
        elif type_ == "LEAVE":
            await self.ack(conn, message)
            await self.on_leave(member, "CLIENT_LEAVE")
        elif type_ in ("OFFER", "ANSWER", "ICE", "MESSAGE"):
            await self.relay(conn, message)
        elif type_ == "CONTROL":
            payload = message.get("payload", {})
            for key, name in (("audio", "audioEnabled"), ("video", "videoEnabled"), ("videoSource", "videoSource"),
                              ("publishing", "publishing"), ("lowStream", "lowStream")):
                if key in payload:
                    member.state[name] = payload[key]
            await self.relay(conn, message)
        elif type_ == "ROOM_SYNC":
            room = member.room
            await self.send(conn, "ROOM_SNAPSHOT", {
                "roomEpoch": room.epoch, "roomVer": room.ver,
                "participants": [self.record_of(m) for u, m in room.members.items() if u != member.user]}, seq=seq)
        else:
            await self.ack(conn, message)

    async def serve(self, ws, path=None):
        auth = ws.request_headers.get("Authorization")
        conn = Conn(ws, auth, path or getattr(ws, "path", ""))
        self.conns.append(conn)
        try:
            async for text in ws:
                try:
                    message = json.loads(text)
                except ValueError:
                    continue
                if not isinstance(message, dict):
                    continue
                await self.record(conn, message)
                await self.handle(conn, message)
        except websockets.ConnectionClosed:
            pass
        finally:
            member = conn.member
            if member is not None and member.room.config.get("keepOnDisconnect"):
                # The member stays until it comes back (or leaves), as over a short network cut.
                member.conn = None
            elif member is not None:
                await self.on_leave(member, "DISCONNECT")

    # ---- Script commands. ----

    def matching(self, command):
        return [entry for entry in self.log
                if (not command.get("user") or entry["user"] == command["user"])
                and (not command.get("conn") or entry["conn"] == command["conn"])
                and (not command.get("type") or entry["msg"].get("type") == command["type"])]

    async def command(self, command):
        cmd = command.get("cmd")
        if cmd == "config_room":
            room = self.room(command["room"])
            room.config.update({k: v for k, v in command.items() if k not in ("cmd", "room")})
            return {"ok": True}
        if cmd == "release":
            room = self.room(command["room"])
            room.config["holdRelay"] = False
            held, room.held = room.held, []
            for conn, message in held:
                if conn.member is not None:
                    await self.relay(conn, message)
            return {"ok": True, "released": len(held)}
        if cmd == "send":
            member = self.member(command["user"])
            if member is None:
                return {"ok": False, "error": "no such member"}
            # "messages" go out back to back, before the member can act on the first.
            for message in command.get("messages") or [command["message"]]:
                await self.send(member.conn, message["type"], message.get("payload", {}), frm=message.get("from", ""),
                                seq=message.get("seq"), to=message.get("to", ""))
            return {"ok": True}
        if cmd == "close":
            member = self.member(command["user"])
            if member is None:
                return {"ok": False, "error": "no such member"}
            if member.conn is None:
                return {"ok": False, "error": "member is disconnected"}
            await member.conn.ws.close(command.get("code", 1000), command.get("reason", ""))
            return {"ok": True}
        if cmd == "received":
            return {"ok": True, "messages": self.matching(command)}
        if cmd == "wait":
            count = command.get("count", 1)
            try:
                async with self.changed:
                    await asyncio.wait_for(self.changed.wait_for(lambda: len(self.matching(command)) >= count),
                                           command.get("timeout", 30))
            except asyncio.TimeoutError:
                return {"ok": False, "messages": self.matching(command)}
            return {"ok": True, "messages": self.matching(command)}
        if cmd == "connections":
            return {"ok": True, "connections": [{"conn": c.id, "auth": c.auth, "path": c.path} for c in self.conns]}
        if cmd == "members":
            room = self.rooms.get(command.get("room", ""))
            return {"ok": True, "members": sorted(room.members) if room else []}
        return {"ok": False, "error": "unknown command"}

    async def control(self, reader, writer):
        while True:
            line = await reader.readline()
            if not line:
                break
            try:
                reply = await self.command(json.loads(line))
            except Exception as e:  # a bad script line answers instead of ending the fixture
                reply = {"ok": False, "error": repr(e)}
            writer.write((json.dumps(reply, ensure_ascii=False) + "\n").encode())
            await writer.drain()
        writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--control-port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--ready-fd", type=int)
    args = parser.parse_args()

    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    server = Server()
    ws_server = await websockets.serve(server.serve, args.host, args.port, ssl=context, ping_interval=None)
    control = await asyncio.start_server(server.control, "127.0.0.1", args.control_port)
    ports = {"port": ws_server.sockets[0].getsockname()[1],
             "controlPort": control.sockets[0].getsockname()[1]}
    if args.ready_fd is not None:
        with open(args.ready_fd, "w") as out:
            out.write(json.dumps(ports) + "\n")
    print(json.dumps(ports), flush=True)
    await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main())
