#!/usr/bin/python3
"""Writes a songs directory the size of a player's collection: COUNT song
folders, each with a 5-second Ogg Vorbis clip `song.ogg`, its loudness side
file and a chart. The clips are CLIPS distinct recordings made by ffmpeg
(a tone over pink noise, a pitch and a noise seed each), measured once by
the program's own `loudness --write` and copied, so that folder i holds clip
i % CLIPS.

    make_library.py CLI ROOT COUNT CLIPS

Fixed seeds: the same arguments give the same files.
"""

import json
import os
import shutil
import subprocess
import sys

cli, root, count, clips = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
DIFFICULTIES = ["easy", "medium", "hard", "expert"]


def chart(title, seed):
    charts = []
    for d, name in enumerate(DIFFICULTIES):
        step = 0.5 / (d + 1)
        notes = []
        t = 0.25
        k = 0
        while t < 4.75:
            note = {"time": round(t, 3), "lane": (k * (seed + 1) + d) % 5}
            if k % 7 == 3:
                note["len"] = 0.25
            notes.append(note)
            t += step
            k += 1
        charts.append({"difficulty": name, "lanes": 5, "notes": notes})
    return {
        "format_version": 1,
        "song": {"title": title, "artist": f"Artist {seed % 97}", "audio": "song.ogg",
                 "bpm": 120, "duration_s": 5.0, "genre": "Rock/Pop"},
        "charts": charts,
    }


staging = os.path.join(root, "..", "clips")
os.makedirs(staging, exist_ok=True)
for j in range(clips):
    folder = os.path.join(staging, f"c{j:03}")
    os.makedirs(folder, exist_ok=True)
    clip = os.path.join(folder, "song.ogg")
    if not os.path.exists(clip):
        hz = 110 * 2 ** (j % 48 / 12)
        subprocess.run(
            ["ffmpeg", "-v", "error", "-y",
             "-f", "lavfi", "-i", f"sine=frequency={hz:.3f}:duration=5:sample_rate=44100",
             "-f", "lavfi", "-i", f"anoisesrc=d=5:c=pink:a=0.1:r=44100:seed={j + 1}",
             "-filter_complex", "amix=inputs=2:duration=first", "-ac", "2",
             "-c:a", "libvorbis", "-q:a", "4", clip],
            check=True)
    with open(os.path.join(folder, "chart.json"), "w") as f:
        json.dump(chart(f"Clip {j}", j), f)
subprocess.run([cli, "loudness", staging, "--all", "--write"], check=True,
               stdout=subprocess.DEVNULL)

os.makedirs(root, exist_ok=True)
for i in range(count):
    source = os.path.join(staging, f"c{i % clips:03}")
    folder = os.path.join(root, f"song-{i:05}")
    os.makedirs(folder, exist_ok=True)
    for name in ("song.ogg", "song.loudness.json"):
        shutil.copyfile(os.path.join(source, name), os.path.join(folder, name))
    with open(os.path.join(folder, "chart.json"), "w") as f:
        json.dump(chart(f"Song {i}", i % clips), f)
