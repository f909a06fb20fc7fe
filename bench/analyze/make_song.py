#!/usr/bin/python3
"""Writes a synthetic pop song as a 16-bit stereo WAV: drums, bass, chords and
a lead melody at a steady tempo, with sections that come back, so every stage
of the analysis has something to find.

usage: make_song.py OUT.wav [--seconds 240] [--rate 44100] [--bpm 118]
"""
import argparse
import wave

import numpy as np


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--seconds", type=float, default=240.0)
    parser.add_argument("--rate", type=int, default=44100)
    parser.add_argument("--bpm", type=float, default=118.0)
    args = parser.parse_args()

    rate, bpm = args.rate, args.bpm
    beat = 60.0 / bpm
    total = int(args.seconds * rate)
    left = np.zeros(total, dtype=np.float32)
    right = np.zeros(total, dtype=np.float32)
    rng = np.random.default_rng(7)

    def add(channel_gain, start_s, sound):
        start = int(round(start_s * rate))
        if start >= total:
            return
        end = min(total, start + len(sound))
        for channel, gain in zip((left, right), channel_gain):
            channel[start:end] += gain * sound[: end - start]

    def decaying(length_s, decay_s):
        t = np.arange(int(length_s * rate)) / rate
        return t, np.exp(-t / decay_s)

    t, env = decaying(0.5, 0.08)
    kick = (np.sin(2 * np.pi * (50 * t + 60 * 0.03 * (1 - np.exp(-t / 0.03)))) * env).astype(np.float32)
    t, env = decaying(0.3, 0.05)
    snare = (rng.uniform(-1, 1, len(t)) * env * 0.6).astype(np.float32)
    t, env = decaying(0.1, 0.012)
    hat = (np.diff(rng.uniform(-1, 1, len(t) + 1)) * env * 0.25).astype(np.float32)

    def tone(midi, length_s, harmonics=(1.0, 0.5, 0.3, 0.2), attack_s=0.01):
        t = np.arange(int(length_s * rate)) / rate
        f0 = 440.0 * 2 ** ((midi - 69) / 12)
        wave_ = sum(a * np.sin(2 * np.pi * f0 * (h + 1) * t) for h, a in enumerate(harmonics))
        fade = np.minimum(1.0, np.minimum(t / attack_s, (length_s - t) / 0.02))
        return (wave_ * np.clip(fade, 0, 1)).astype(np.float32)

    # Sections of 8 bars: verse A, chorus B, bridge C; the song is A B A B C B.
    progression = {"A": [57, 53, 48, 55], "B": [60, 55, 57, 53], "C": [62, 64, 59, 57]}
    melodies = {
        "A": [69, 72, 74, 72, 69, 67, 64, 67],
        "B": [76, 74, 72, 74, 76, 79, 76, 72],
        "C": [71, 74, 77, 74, 71, 67, 71, 74],
    }
    order = "ABABCBAB"
    bar_s = 4 * beat
    section_s = 8 * bar_s
    time = 0.0
    index = 0
    while time < args.seconds:
        name = order[index % len(order)]
        for bar in range(8):
            start = time + bar * bar_s
            root = progression[name][bar % 4]
            for b in range(4):
                at = start + b * beat
                if b % 2 == 0:
                    add((0.8, 0.8), at, kick)
                else:
                    add((0.5, 0.5), at, snare)
                add((0.3, 0.2), at, hat)
                add((0.2, 0.3), at + beat / 2, hat)
                add((0.35, 0.35), at, tone(root - 12, beat * 0.9, (1.0, 0.4)))
            chord = np.sum([tone(root + i, bar_s, (1.0, 0.3)) for i in (12, 16, 19)], axis=0)
            add((0.08, 0.12), start, chord)
            for k in range(2):
                note = melodies[name][(bar * 2 + k) % 8]
                add((0.25, 0.2), start + k * 2 * beat, tone(note, 2 * beat * 0.95))
        time += section_s
        index += 1

    peak = max(np.abs(left).max(), np.abs(right).max(), 1e-9)
    frames = np.stack([left, right], axis=1) / peak * 0.8
    with wave.open(args.out, "wb") as out:
        out.setnchannels(2)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes((frames * 32767).astype("<i2").tobytes())


if __name__ == "__main__":
    main()
