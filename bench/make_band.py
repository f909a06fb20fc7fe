#!/usr/bin/python3
"""Writes a MIDI file of a small band for the decoding benchmarks: drums,
bass, chords and a lead melody at a steady tempo, in sections that come
back, from a fixed seed. Rendered by fluidsynth it is a stereo song with
the spread of a real mix (cymbals, a bass line, sustained chords), which a
codec spends its bits on as it would on music.

    make_band.py OUT.mid [--seconds 240] [--bpm 118]
"""

import argparse
import random
import struct

TICKS = 480  # per quarter note


def variable_length(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.insert(0, 0x80 | (value & 0x7F))
        value >>= 7
    return bytes(out)


def track(events):
    """events: (tick, bytes) in any order; note-offs sort before note-ons."""
    events.sort(key=lambda e: (e[0], e[1][0] & 0xF0 != 0x80))
    data = bytearray()
    now = 0
    for tick, message in events:
        data += variable_length(tick - now) + message
        now = tick
    data += variable_length(0) + b"\xff\x2f\x00"
    return b"MTrk" + struct.pack(">I", len(data)) + bytes(data)


def note(events, channel, start, length, pitch, velocity):
    events.append((start, bytes([0x90 | channel, pitch, velocity])))
    events.append((start + length, bytes([0x80 | channel, pitch, 0])))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--seconds", type=float, default=240.0)
    parser.add_argument("--bpm", type=float, default=118.0)
    args = parser.parse_args()
    rng = random.Random(7)

    beat = TICKS
    bar = 4 * beat
    bars = int(args.seconds * args.bpm / 60.0 / 4)
    progression = {"A": [57, 53, 48, 55], "B": [60, 55, 57, 53], "C": [62, 64, 59, 57]}
    scale = [0, 2, 4, 5, 7, 9, 11]
    order = "ABABCBAB"

    tempo = [(0, b"\xff\x51\x03" + (int(60_000_000 / args.bpm)).to_bytes(3, "big"))]
    drums, bass, chords, lead = [], [], [], []
    # Programs and pans: bass, strings, lead synth; drums on channel 10.
    for channel, program, pan, events in ((0, 33, 64, bass), (1, 48, 40, chords),
                                          (2, 81, 88, lead)):
        events.append((0, bytes([0xC0 | channel, program])))
        events.append((0, bytes([0xB0 | channel, 10, pan])))
    for b in range(bars):
        section = order[(b // 8) % len(order)]
        root = progression[section][b % 4]
        start = b * bar
        for q in range(4):
            at = start + q * beat
            note(drums, 9, at, beat // 2, 36 if q % 2 == 0 else 38, 110)
            for e in range(2):
                note(drums, 9, at + e * beat // 2, beat // 4, 42, 70 + rng.randrange(30))
            note(bass, 0, at, beat - 20, root - 24 + (7 if q == 2 else 0), 100)
        if b % 8 == 0:
            note(drums, 9, start, beat, 49, 100)
        for interval in (12, 16, 19):
            note(chords, 1, start, bar - 10, root + interval, 70)
        for e in range(8):
            if rng.random() < 0.8:
                degree = scale[rng.randrange(len(scale))]
                note(lead, 2, start + e * beat // 2, beat // 2 - 10, root + 12 + degree,
                     80 + rng.randrange(30))

    tracks = [track(tempo), track(drums), track(bass), track(chords), track(lead)]
    with open(args.out, "wb") as out:
        out.write(b"MThd" + struct.pack(">IHHH", 6, 1, len(tracks), TICKS))
        for t in tracks:
            out.write(t)


if __name__ == "__main__":
    main()
