#!/usr/bin/python3
"""Writes a synthetic vocal stem as the separator leaves it: 44.1 kHz stereo
16-bit WAV, a voice of five partials singing phrases of notes (0.2 to 0.6 s,
a light vibrato) with rests between them, under a faint noise floor.

usage: make_stem.py OUT.wav [--seconds 240]
"""
import argparse
import wave

import numpy as np


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--seconds", type=float, default=240.0)
    args = parser.parse_args()
    rate = 44100
    total = int(args.seconds * rate)
    rng = np.random.default_rng(11)
    midi = np.zeros(total)
    gain = np.zeros(total)
    pos = 0
    while pos < total:
        for _ in range(rng.integers(3, 8)):
            length = int(rng.uniform(0.2, 0.6) * rate)
            midi[pos:pos + length] = rng.integers(52, 74)
            gain[pos:pos + length] = 1.0
            pos += length
        pos += int(rng.uniform(0.5, 2.0) * rate)
    t = np.arange(total) / rate
    f0 = 440.0 * 2 ** ((midi + 0.3 * np.sin(2 * np.pi * 5.5 * t) - 69) / 12)
    phase = 2 * np.pi * np.cumsum(f0) / rate
    voice = sum(np.sin(k * phase) / k for k in range(1, 6))
    gain = np.convolve(gain, np.ones(441) / 441, mode="same")  # 10 ms edges
    signal = 0.25 * gain * voice + 0.001 * rng.standard_normal(total)
    pcm = (np.clip(signal, -1, 1) * 32767).astype("<i2")
    with wave.open(args.out, "wb") as out:
        out.setnchannels(2)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(np.repeat(pcm, 2).tobytes())


if __name__ == "__main__":
    main()
