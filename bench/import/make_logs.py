#!/usr/bin/python3
"""Writes older per-session log files for the import benchmark: FILES files of
LINES judged note lines each (hits, misses, sustains and a few overstrums),
plus a few player notes (fun ratings, comments, verdicts) per file. The same
seed writes the same bytes.

    make_logs.py DIR [--files 2000] [--lines 1000] [--seed 7]

Files are named session-00000.jsonl, ... in the order of their start times.
"""

import argparse
import json
import os
import random

TITLES = [("Night Drive", "The Lanes"), ("Don't Look Back", "Five Frets"),
          ("Café Strum", "Ondine"), ("Overture \"No. 9\"", "Tavel Quartet")]
DIFFICULTIES = ["easy", "medium", "hard", "expert"]
JUDGEMENTS = ["perfect", "perfect", "great", "good"]


def text(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def session(rng, index, lines):
    title, artist = TITLES[index % len(TITLES)]
    chart_hash = f"{rng.getrandbits(64):016x}"
    judged = 0
    note = 0
    body = []
    for _ in range(lines):
        roll = rng.random()
        if roll < 0.78:
            off_ms = round(rng.gauss(0.0, 18.0), 3)
            body.append(f'{{"i":{note},"j":"{rng.choice(JUDGEMENTS)}","off_ms":{off_ms}}}')
            judged += 1
            note += 1
        elif roll < 0.88:
            body.append(f'{{"i":{note},"j":"miss"}}')
            judged += 1
            note += 1
        elif roll < 0.97:
            done = "true" if rng.random() < 0.8 else "false"
            body.append(f'{{"s":{max(note - 1, 0)},"done":{done}}}')
        elif roll < 0.99:
            body.append(f'{{"o":1,"near":{note}}}')
        else:
            body.append('{"o":1}')
    # Most plays reach the end of the chart; some stop early.
    notes_total = judged if rng.random() < 0.7 else judged + rng.randint(1, 200)
    if index % 3 == 0:
        body.append(f'{{"fun":{rng.randint(0, 10)}}}')
    if index % 7 == 0:
        body.append(f'{{"comment":{text(f"too many chords in bar {index % 16 + 1}")}}}')
    if index % 11 == 0:
        verdict = "better" if rng.random() < 0.5 else "worse"
        body.append(f'{{"versus":"{verdict}","parent":"{rng.getrandbits(64):016x}"}}')
    header = {
        "schema": 1,
        "title": title,
        "artist": artist,
        "difficulty": DIFFICULTIES[index % len(DIFFICULTIES)],
        "chart_hash": chart_hash,
        "generator": f"tavelark-game 1.{index % 5}.0",
        "started_ms": 1_700_000_000_000 + index * 600_000 + rng.randint(0, 59_999),
        "player": index % 4,
        "autopilot": index % 50 == 0,
        "notes_total": notes_total,
    }
    return text(header) + "\n" + "\n".join(body) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dir")
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--lines", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    for index in range(args.files):
        rng = random.Random(args.seed * 1_000_003 + index)
        with open(os.path.join(args.dir, f"session-{index:05d}.jsonl"), "w",
                  encoding="utf-8") as f:
            f.write(session(rng, index, args.lines))


if __name__ == "__main__":
    main()
