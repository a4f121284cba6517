"""An independent WebRTC client for the meeting server tests, on loopback only.

meet_peer.py HOST PORT ROOM PASSWORD SECONDS
Joins the room through the signalling WebSocket ("/ws"), offers a 440 Hz tone and a picture
of one colour, answers the server's offers (a refused one with an "error" message, as a web
page would), and prints one JSON line at the end:
{"result": {"audio_freq": .., "audio_frames": .., "video_frames": .., "video_rgb": [r, g, b], "log": [..],
            "by_peer": {"ID": {"audio_freq": .., "video_frames": .., "video_rgb": [r, g, b]}}}}
where by_peer keeps apart what came from each participant (by the server's "track" messages).
"""
import asyncio
import base64
import json
import os
import re
import sys

# peer_media first: it limits aioice to loopback before aiortc is loaded.
from peer_media import Picture, Tone, dominant_frequency, received, take_audio, take_video

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription  # noqa: E402


# ---- a small WebSocket client (RFC 6455): text frames, pings answered ----

async def ws_connect(host, port, path):
    reader, writer = await asyncio.open_connection(host, port)
    key = base64.b64encode(os.urandom(16)).decode()
    writer.write((f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    await writer.drain()
    head = await reader.readuntil(b"\r\n\r\n")
    if b" 101 " not in head.split(b"\r\n")[0]:
        raise RuntimeError(head.decode(errors="replace"))
    return reader, writer


def ws_frame(opcode, data):
    mask = os.urandom(4)
    head = bytearray([0x80 | opcode])
    n = len(data)
    if n < 126:
        head.append(0x80 | n)
    elif n < 65536:
        head.append(0x80 | 126)
        head += n.to_bytes(2, "big")
    else:
        head.append(0x80 | 127)
        head += n.to_bytes(8, "big")
    head += mask
    return bytes(head) + bytes(b ^ mask[i % 4] for i, b in enumerate(data))


def ws_send(writer, obj):
    writer.write(ws_frame(1, json.dumps(obj).encode()))


async def ws_recv(reader, writer):
    message = b""
    while True:
        b0, b1 = await reader.readexactly(2)
        opcode, n = b0 & 0x0F, b1 & 0x7F
        if n == 126:
            n = int.from_bytes(await reader.readexactly(2), "big")
        elif n == 127:
            n = int.from_bytes(await reader.readexactly(8), "big")
        payload = await reader.readexactly(n)
        if opcode == 9:
            writer.write(ws_frame(10, payload))
            continue
        if opcode == 8:
            return None
        if opcode in (0, 1):
            message += payload
            if b0 & 0x80:
                return message.decode()


def payload_types(sdp):
    """Payload type -> (rtpmap, fmtp) over the media lines in use; a second meaning is a fault."""
    types, faults, port, current = {}, [], None, {}

    def close_section():
        if port not in (None, "0"):
            for pt, what in current.items():
                if types.setdefault(pt, what) != what:
                    faults.append(f"payload type {pt} means {types[pt]} and {what}")

    for line in sdp.splitlines():
        if line.startswith("m="):
            close_section()
            port, current = line.split()[1], {}
        elif line.startswith("a=rtpmap:") or line.startswith("a=fmtp:"):
            pt, value = line.split(":", 1)[1].split(" ", 1)
            rtpmap, fmtp = current.get(pt, ("", ""))
            current[pt] = (value, fmtp) if line.startswith("a=rtpmap:") else (rtpmap, value)
    close_section()
    return types, faults


async def main():
    host, port, room, password, seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], float(sys.argv[5])
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    tasks = []
    own_types = {}
    track_peer = {}  # media id -> participant, from the server's "track" messages

    @pc.on("track")
    def on_track(track):
        mid = next((t.mid for t in pc.getTransceivers() if t.receiver.track is track), None)
        tasks.append(asyncio.ensure_future(take_audio(track, mid) if track.kind == "audio" else take_video(track, mid)))

    reader, writer = await ws_connect(host, port, "/ws")
    ws_send(writer, {"t": "join", "room": room, "name": "aiortc", "pass": password, "qxid": "",
                     "caps": {"simulcast": False, "codecs": [], "e2e": False}, "v": 1})

    async def signalling():
        nonlocal own_types
        while True:
            text = await ws_recv(reader, writer)
            if text is None:
                return
            m = json.loads(text)
            t = m.get("t")
            if t == "welcome":
                pc.addTrack(Tone())
                pc.addTrack(Picture())
                await pc.setLocalDescription(await pc.createOffer())
                own_types = payload_types(pc.localDescription.sdp)[0]
                ws_send(writer, {"t": "offer", "sdp": pc.localDescription.sdp, "v": 1})
            elif t == "answer":
                await pc.setRemoteDescription(RTCSessionDescription(sdp=m["sdp"], type="answer"))
                for tr in pc.getTransceivers():
                    ws_send(writer, {"t": "publish", "mid": tr.mid, "screen": False, "v": 1})
            elif t == "offer":
                # Each payload type of the server's offer means what our own offer gave it.
                types, faults = payload_types(m["sdp"])
                received["log"].extend(faults)
                for pt, what in types.items():
                    if own_types.get(pt) != what:
                        received["log"].append(f"payload type {pt}: {what} in the offer, {own_types.get(pt)} in ours")
                try:
                    await pc.setRemoteDescription(RTCSessionDescription(sdp=m["sdp"], type="offer"))
                except Exception as e:  # noqa: BLE001 - whatever the peer refuses, the server hears of it
                    received["log"].append(f"offer refused: {e!r}")
                    ws_send(writer, {"t": "error", "code": "offer", "msg": str(e), "v": 1})
                else:
                    # aiortc 1.4 keeps the transceiver of a rejected line at its m-line index and
                    # finds transceivers by index when it applies its answer: a line the server
                    # recycled (same index, new media id) would hand the new id to the departed
                    # transceiver, and the next answer would turn the new line inactive. Lines
                    # no longer offered are taken off their index.
                    offered = set(re.findall(r"^a=mid:(\S+)", m["sdp"], re.M))
                    for tr in pc.getTransceivers():
                        if tr.mid not in offered:
                            tr._set_mline_index(None)
                    await pc.setLocalDescription(await pc.createAnswer())
                    ws_send(writer, {"t": "answer", "sdp": pc.localDescription.sdp, "v": 1})
            elif t == "track":
                track_peer[m.get("mid")] = m.get("peer")
            elif t == "error":
                received["log"].append(m.get("code", "") + ": " + m.get("msg", ""))
            await writer.drain()

    sig = asyncio.ensure_future(signalling())
    await asyncio.sleep(seconds)
    result = {"audio_freq": dominant_frequency(50), "audio_frames": received["audio_frames"],
              "video_frames": received["video_frames"], "video_rgb": received["video_rgb"],
              "state": pc.connectionState, "log": received["log"], "by_peer": {}}
    for mid, got in received["by_mid"].items():
        peer = result["by_peer"].setdefault(str(track_peer.get(mid)), {"audio_freq": 0.0, "video_frames": 0,
                                                                       "video_rgb": None})
        if got["audio"]:
            peer["audio_freq"] = dominant_frequency(50, got["audio"])
        if got["video_frames"] > peer["video_frames"]:
            peer["video_frames"], peer["video_rgb"] = got["video_frames"], got["video_rgb"]
    if sig.done() and sig.exception():
        result["log"].append("signalling: " + repr(sig.exception()))
    sys.stdout.write(json.dumps({"result": result}) + "\n")
    sys.stdout.flush()
    ws_send(writer, {"t": "leave", "v": 1})
    await writer.drain()
    sig.cancel()
    await pc.close()
    for t in tasks:
        t.cancel()


asyncio.run(main())
