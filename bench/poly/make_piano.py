#!/usr/bin/python3
"""Writes a MIDI file of piano music for the transcription benchmark: a
melody over chords, one chord a second and four melody notes to each, for
the given number of seconds, from a fixed seed.

    make_piano.py OUT.mid [--seconds 240]
"""

import argparse
import random
import struct


def variable_length(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.insert(0, 0x80 | (value & 0x7F))
        value >>= 7
    return bytes(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--seconds", type=int, default=240)
    args = parser.parse_args()
    rng = random.Random(7)
    ticks_per_second = 960  # 480 ticks per beat at 120 BPM
    events = []  # (tick, bytes)
    for second in range(1, args.seconds - 1):
        root = 48 + rng.choice([0, 2, 4, 5, 7, 9])
        third = 3 if rng.random() < 0.4 else 4
        start = second * ticks_per_second
        for pitch in (root, root + third, root + 7):
            events.append((start, bytes([0x90, pitch, 80])))
            events.append((start + 900, bytes([0x80, pitch, 0])))
        for quarter in range(4):
            pitch = rng.randint(67, 84)
            at = start + quarter * ticks_per_second // 4
            events.append((at, bytes([0x90, pitch, 100])))
            events.append((at + 220, bytes([0x80, pitch, 0])))
    events.sort(key=lambda e: e[0])
    track = bytes([0x00, 0xC0, 0x00])  # program 0, acoustic grand piano
    now = 0
    for tick, data in events:
        track += variable_length(tick - now) + data
        now = tick
    track += variable_length(ticks_per_second) + bytes([0xFF, 0x2F, 0x00])
    header = b"MThd" + struct.pack(">IHHH", 6, 0, 1, 480)
    with open(args.out, "wb") as out:
        out.write(header + b"MTrk" + struct.pack(">I", len(track)) + track)


if __name__ == "__main__":
    main()
