"""What both aiortc test peers share: loopback only, a 440 Hz tone and a picture of one colour
to send, and what arrives (sound frequency, frame counts, the picture's mean colour)."""
import asyncio
import fractions
import json
import sys
import time

import numpy as np
import aioice.ice

# Only loopback exists in the test namespace.
aioice.ice.get_host_addresses = lambda use_ipv4=True, use_ipv6=False: ["127.0.0.1"]

from aiortc import MediaStreamTrack, RTCConfiguration, RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.mediastreams import VideoStreamTrack  # noqa: E402
from av import AudioFrame, VideoFrame  # noqa: E402

TONE_HZ = 440.0
COLOUR = (40, 200, 90)


class Tone(MediaStreamTrack):
    kind = "audio"

    def __init__(self):
        super().__init__()
        self.pts = 0
        self.start = None

    async def recv(self):
        if self.start is None:
            self.start = time.time()
        else:
            wait = self.start + self.pts / 48000 - time.time()
            if wait > 0:
                await asyncio.sleep(wait)
        t = np.arange(self.pts, self.pts + 960) / 48000.0
        data = (np.sin(2 * np.pi * TONE_HZ * t) * 12000).astype(np.int16).reshape(1, -1)
        frame = AudioFrame.from_ndarray(data, format="s16", layout="mono")
        frame.sample_rate = 48000
        frame.pts = self.pts
        frame.time_base = fractions.Fraction(1, 48000)
        self.pts += 960
        return frame


class Picture(VideoStreamTrack):
    async def recv(self):
        pts, time_base = await self.next_timestamp()
        img = np.zeros((240, 320, 3), dtype=np.uint8)
        img[:, :] = COLOUR
        frame = VideoFrame.from_ndarray(img, format="rgb24")
        frame.pts = pts
        frame.time_base = time_base
        return frame


# Everything received, and the same kept apart per media id when the taker was given one.
received = {"audio": [], "audio_frames": 0, "video_frames": 0, "video_rgb": None, "log": [], "by_mid": {}}


def line(mid):
    return received["by_mid"].setdefault(mid, {"audio": [], "audio_frames": 0, "video_frames": 0, "video_rgb": None})


async def take_audio(track, mid=None):
    while True:
        try:
            frame = await track.recv()
        except Exception:
            return
        arr = frame.to_ndarray()
        channels = len(frame.layout.channels)
        samples = arr.reshape(-1, channels)[:, 0] if frame.format.is_packed else arr[0]
        for into in [received] + ([line(mid)] if mid is not None else []):
            into["audio_frames"] += 1
            if into["audio_frames"] > 25:
                into["audio"].append(samples.astype(np.float64))


async def take_video(track, mid=None):
    while True:
        try:
            frame = await track.recv()
        except Exception:
            return
        img = frame.to_ndarray(format="rgb24")
        h, w, _ = img.shape
        centre = img[h // 4: 3 * h // 4, w // 4: 3 * w // 4]
        for into in [received] + ([line(mid)] if mid is not None else []):
            into["video_frames"] += 1
            into["video_rgb"] = [float(x) for x in centre.reshape(-1, 3).mean(axis=0)]


def dominant_frequency(last_blocks=None, audio=None):
    """The strongest frequency of the received sound (of its last blocks when given)."""
    audio = received["audio"] if audio is None else audio
    if not audio:
        return 0.0
    blocks = audio if last_blocks is None else audio[-last_blocks:]
    s = np.concatenate(blocks)
    spectrum = np.abs(np.fft.rfft(s * np.hanning(len(s))))
    spectrum[0] = 0
    return float(np.argmax(spectrum) * 48000 / len(s))


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()
