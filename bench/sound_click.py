#!/usr/bin/env python3
"""Mouth-to-ear delays of the session sound from one stereo recording.

    sound_click.py RAW RATE [SPLIT_SECONDS]

RAW holds interleaved 16-bit little-endian stereo samples at RATE: the left channel is what
the host's microphone hears (the clicks as played), the right one what the viewer plays.
Both channels come from one recording, so they share one clock. A click starts where a
channel first rises above a quarter of its own peak after at least 200 ms below it; each
left click is paired with the first right click within 900 ms after it.
Prints one line per click and a summary line "clicks N found M delay_ms min/median/max";
with SPLIT_SECONDS one summary for the clicks before that point and one for those after.
"""
import statistics
import struct
import sys


def onsets(channel, rate):
    peak = max((abs(x) for x in channel), default=0)
    if peak < 300:
        return []
    threshold = peak // 4
    quiet_needed = rate // 5
    quiet = quiet_needed
    found = []
    for i, x in enumerate(channel):
        if abs(x) >= threshold:
            if quiet >= quiet_needed:
                found.append(i)
            quiet = 0
        else:
            quiet += 1
    return found


def main():
    path, rate = sys.argv[1], int(sys.argv[2])
    with open(path, "rb") as f:
        data = f.read()
    n = len(data) // 4
    both = struct.unpack_from("<%dh" % (2 * n), data, 0)
    left, right = both[0::2], both[1::2]
    said, heard = onsets(left, rate), onsets(right, rate)
    split = float(sys.argv[3]) * rate if len(sys.argv) > 3 else None
    parts = {"before": ([], []), "after": ([], [])}
    for t in said:
        part = parts["after" if split is not None and t >= split else "before"]
        part[0].append(t)
        match = next((h for h in heard if t <= h <= t + rate * 9 // 10), None)
        if match is None:
            print("click at %.3f s: not heard" % (t / rate))
            continue
        d = (match - t) * 1000.0 / rate
        part[1].append(d)
        print("click at %.3f s: heard after %.1f ms" % (t / rate, d))
    ok = True
    for name, (clicks, delays) in parts.items():
        if not clicks:
            continue
        prefix = "%s: " % name if split is not None else ""
        if delays:
            print("%sclicks %d found %d delay_ms %.1f/%.1f/%.1f" % (
                prefix, len(clicks), len(delays), min(delays), statistics.median(delays), max(delays)))
        else:
            print("%sclicks %d found 0" % (prefix, len(clicks)))
            ok = False
    return 0 if ok and said else 1

if __name__ == "__main__":
    sys.exit(main())
