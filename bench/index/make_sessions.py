#!/usr/bin/python3
"""Writes COUNT older per-session logs of NOTES judged notes each, for songs
of a library made by make_library.py with SONGS songs.

    make_sessions.py LOGS COUNT NOTES SONGS

Half of the sessions name the chart hash of a song, a quarter name only its
title and artist (in other letter case, under a chart hash no song has),
and a quarter name nothing the index knows. Fixed seed.
"""

import os
import random
import sys

logs, count, notes, songs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(7)
os.makedirs(logs, exist_ok=True)
judgements = ["perfect", "great", "good"]
for n in range(count):
    i = rng.randrange(songs)
    kind = n % 4
    if kind < 2:
        title, artist, chart = f"Song {i}", f"Artist {i % 997}", f"{i:016x}"
    elif kind == 2:
        title, artist, chart = f"SONG {i}", f"artist {i % 997}", f"f{n:015x}"
    else:
        title, artist, chart = f"Unknown {n}", "Nobody", f"e{n:015x}"
    lines = [f'{{"schema":1,"title":"{title}","artist":"{artist}","difficulty":"expert",'
             f'"chart_hash":"{chart}","generator":"g","started_ms":{1700000000000 + n * 1000},'
             f'"player":1,"autopilot":false,"notes_total":{notes}}}']
    for k in range(notes):
        if rng.random() < 0.1:
            lines.append(f'{{"i":{k},"j":"miss"}}')
        else:
            lines.append(f'{{"i":{k},"j":"{rng.choice(judgements)}",'
                         f'"off_ms":{rng.uniform(-60, 60):.2f}}}')
    with open(os.path.join(logs, f"session-{n:05d}.jsonl"), "w") as f:
        f.write("\n".join(lines) + "\n")
