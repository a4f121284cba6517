#!/usr/bin/env python3
"""Reads a session-sound recording and prints what the end-to-end sound checks need.

    sound_wav.py FILE

Prints one line of key=value pairs: header (ok or the fault), rate, channels, bits,
samples, seconds, peak_hz (the strongest frequency between 100 and 2000 Hz in 5 Hz steps,
by Goertzel over a quarter second from the middle), rms. Exit status 1 when the file cannot be
read or its header does not describe a 16-bit PCM file whose data fills the rest of it.
"""
import math
import struct
import sys


def header_fault(data):
    if len(data) < 44:
        return "shorter than 44 bytes"
    riff, riff_size, wave, fmt_id, fmt_size = struct.unpack_from("<4sI4s4sI", data, 0)
    fmt_tag, channels, rate, byte_rate, block, bits = struct.unpack_from("<HHIIHH", data, 20)
    data_id, data_size = struct.unpack_from("<4sI", data, 36)
    if (riff, wave, fmt_id, data_id) != (b"RIFF", b"WAVE", b"fmt ", b"data"):
        return "chunk names %r %r %r %r" % (riff, wave, fmt_id, data_id)
    if fmt_size != 16 or fmt_tag != 1 or bits != 16:
        return "format chunk size %d tag %d bits %d" % (fmt_size, fmt_tag, bits)
    if block != 2 * channels or byte_rate != rate * block:
        return "block %d byte rate %d" % (block, byte_rate)
    if data_size != len(data) - 44 or riff_size != 36 + data_size:
        return "sizes riff %d data %d for a file of %d bytes" % (riff_size, data_size, len(data))
    return None


def goertzel_power(samples, rate, freq):
    w = 2.0 * math.pi * freq / rate
    coeff = 2.0 * math.cos(w)
    s1 = s2 = 0.0
    for x in samples:
        s0 = x + coeff * s1 - s2
        s2, s1 = s1, s0
    return s1 * s1 + s2 * s2 - coeff * s1 * s2


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    fault = header_fault(data)
    if fault:
        print("header=bad (%s) bytes=%d" % (fault, len(data)))
        return 1
    _, channels, rate, _, _, bits = struct.unpack_from("<HHIIHH", data, 20)
    n = (len(data) - 44) // 2
    samples = struct.unpack_from("<%dh" % n, data, 44)
    # A quarter second from the middle keeps the analysis fast and away from the edges.
    mid = samples[max(0, n // 2 - rate // 8): n // 2 + rate // 8]
    peak_hz, best = 0, -1.0
    for hz in range(100, 2001, 5):
        p = goertzel_power(mid, rate, hz) if mid else 0.0
        if p > best:
            peak_hz, best = hz, p
    rms = math.sqrt(sum(x * x for x in mid) / len(mid)) if mid else 0.0
    print("header=ok rate=%d channels=%d bits=%d samples=%d seconds=%.3f peak_hz=%d rms=%.0f"
          % (rate, channels, bits, n, n / rate if rate else 0.0, peak_hz, rms))
    return 0


if __name__ == "__main__":
    sys.exit(main())
