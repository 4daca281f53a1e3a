#!/usr/bin/env python3
"""Synthesises the connect chime from its written description, independently of the app's
code, and compares it with a WAV image sample by sample.

    connect_sound_check.py IMAGE          compare; exit 1 when a sample is off by more than 1
    connect_sound_check.py --write IMAGE  write the synthesised image

Plain Python (numpy is used for the reverb when it is installed)."""
import math
import struct
import sys
import wave

RATE, FRAMES = 48000, 26400
MASK = (1 << 64) - 1


class Rng:
    def __init__(self):
        self.x = 0x9E3779B97F4A7C15

    def next(self):
        x = self.x
        x ^= x >> 12
        x ^= (x << 25) & MASK
        x ^= x >> 27
        self.x = x
        return (((x * 0x2545F4914F6CDD1D) & MASK) >> 11) * 2.0 ** -53

    def gauss(self):
        u1 = max(self.next(), 1e-12)
        u2 = self.next()
        return math.sqrt(-2 * math.log(u1)) * math.cos(2 * math.pi * u2)


def env(t, a, d):
    if t < 0:
        return 0.0
    return min(t / max(a, 1e-4), 1.0) * math.exp(-max(t - a, 0.0) / d)


def reverb(x, taps):
    try:
        import numpy as np
    except ImportError:
        np = None
    out = [0.0] * FRAMES
    if np is not None:
        xa = np.array(x)
        wet = np.zeros(FRAMES)
        for d, w in taps:
            wet[d:] += w * xa[:FRAMES - d]
        wet = list(wet)
    else:
        wet = [0.0] * FRAMES
        for d, w in taps:
            for k in range(d, FRAMES):
                wet[k] += w * x[k - d]
    c = math.exp(-5 * math.pi / 24)
    z = 0.0
    for k in range(FRAMES):
        z = c * z + (1 - c) * wet[k]
        out[k] = 0.14 * z + 0.86 * x[k]
    return out


def synth():
    L = [0.0] * FRAMES
    R = [0.0] * FRAMES
    rng = Rng()
    ph = 0.0
    i = 0
    while i / RATE < 0.095:
        t = i / RATE
        f = 740 * 1.335135135135135 ** (t / 0.095)
        ph += 2 * math.pi * f / RATE
        a = 0.16 * min(t / 0.012, 1.0)
        if t >= 0.085:
            a *= math.exp(-(t - 0.085) / 0.004)
        L[i] += a * math.sin(ph)
        R[i] += a * math.sin(ph)
        i += 1
    for i in range(4080, FRAMES):
        tau = i / RATE - 0.085
        e = env(tau, 0.004, 0.12)
        for f, lv in ((987.77, 0.34), (1479.98, 0.21), (1975.53, 0.05)):
            L[i] += math.sin(2 * math.pi * f * tau) * e * lv
            R[i] += math.sin(2 * math.pi * (f + 0.8) * tau) * e * lv
        low = math.sin(775.7848898774636 * tau) * env(tau, 0.003, 0.07) * 0.22
        L[i] += low
        R[i] += low
    p = rng.gauss()
    k = math.exp(-math.pi / 6)
    y = 0.0
    for j in range(144):
        g = rng.gauss()
        y = (1 - k) * (g - p) + k * y
        L[4080 + j] += (1 - j / 144) * y * 0.07
        R[4080 + j] += (1 - j / 144) * y * 0.07
        p = g
    chans = []
    for x in (L, R):
        taps = []
        for n in range(600):
            d = 16 * (n + 1)
            taps.append((d, rng.gauss() * math.exp(-d / 1920)))
        s = sum(abs(w) for _, w in taps)
        chans.append(reverb(x, [(d, 6 * w / s) for d, w in taps]))
    L, R = chans
    peak = max(max(abs(v) for v in L), max(abs(v) for v in R))
    gain = 10 ** -0.9 / peak
    out = []
    for k in range(FRAMES):
        g = gain * (FRAMES - k) / 720 if FRAMES - k <= 719 else gain
        for v in (L[k], R[k]):
            s = min(max(v * g, -1.0), 1.0) * 32767
            out.append(int(math.floor(abs(s) + 0.5)) * (1 if s >= 0 else -1))
    return out


def main():
    args = sys.argv[1:]
    samples = synth()
    if args and args[0] == "--write":
        with wave.open(args[1], "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes(struct.pack("<%dh" % len(samples), *samples))
        return 0
    with wave.open(args[0], "rb") as w:
        if (w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()) != (2, 2, RATE, FRAMES):
            print("connect_sound_check: the image's format differs")
            return 1
        got = struct.unpack("<%dh" % (2 * FRAMES), w.readframes(FRAMES))
    worst = max(abs(a - b) for a, b in zip(got, samples))
    exact = sum(a == b for a, b in zip(got, samples))
    print("connect_sound_check: largest difference %d, %d of %d samples equal" % (worst, exact, len(samples)))
    return 0 if worst <= 1 else 1


if __name__ == "__main__":
    sys.exit(main())
