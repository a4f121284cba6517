"""An independent WebRTC peer for the media session tests, on loopback only.

rtc_peer.py answer OFFER_FILE SECONDS  : answers our offer (first output line: {"answer": sdp})
rtc_peer.py offer SECONDS              : offers (first line {"offer": sdp}), reads {"answer": sdp} on stdin
Sends a 440 Hz tone and a picture of one colour; the last line reports what it received:
{"result": {"audio_freq": .., "audio_frames": .., "video_frames": .., "video_rgb": [r, g, b]}}
"""
import asyncio
import json
import sys

# peer_media first: it limits aioice to loopback before aiortc is loaded.
from peer_media import Picture, Tone, dominant_frequency, emit, received, take_audio, take_video

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription  # noqa: E402


async def main():
    mode = sys.argv[1]
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    tasks = []

    @pc.on("track")
    def on_track(track):
        tasks.append(asyncio.ensure_future(take_audio(track) if track.kind == "audio" else take_video(track)))

    if mode == "answer":
        with open(sys.argv[2]) as f:
            offer = f.read()
        seconds = float(sys.argv[3])
        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
        pc.addTrack(Tone())
        pc.addTrack(Picture())
        await pc.setLocalDescription(await pc.createAnswer())
        emit({"answer": pc.localDescription.sdp})
    else:
        seconds = float(sys.argv[2])
        pc.addTrack(Tone())
        pc.addTrack(Picture())
        await pc.setLocalDescription(await pc.createOffer())
        emit({"offer": pc.localDescription.sdp})
        line = await asyncio.get_event_loop().run_in_executor(None, sys.stdin.readline)
        answer = json.loads(line)["answer"]
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    await asyncio.sleep(seconds)
    emit({"result": {"audio_freq": dominant_frequency(), "audio_frames": received["audio_frames"],
                     "video_frames": received["video_frames"], "video_rgb": received["video_rgb"],
                     "state": pc.connectionState}})
    await pc.close()
    for t in tasks:
        t.cancel()


asyncio.run(main())
