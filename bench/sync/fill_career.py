#!/usr/bin/env python3
"""Fills a data folder with a career of every kind, for the memory bench.

    fill_career.py DATA career [SHARE [FIRST_RUN]]
    fill_career.py DATA limits [SHARE [FIRST_RUN]]

"career": a real career's size (10,000 runs, 2,000 scores, ratings for
2,000 songs, four players). "limits": every store as close below the limit
the sync reads it within as whole records allow. "dense": every store just
below its limit too, in its densest form: each JSON store a small document
of its kind with a "padding" member of small numbers (two bytes a value),
the history a run line then distinct one-number lines. "record": only a
merge record left by a stopped merge (`sync/merge-intent.json`, which the
sync reads first), at its limit in its densest form: pairs of zeros.
"history": only the history of "dense", over whatever the folder holds. SHARE (default 1) keeps
only that share of each store's records, the first ones: a device given a
smaller share holds a part of the other's career, so a merge of the two
adds nothing and every store is written back at the size it had.
FIRST_RUN (default 0) numbers the runs of the history from there on: two
devices with different numbers have played different runs.

Every JSON store is written as the sync writes it (pretty, two blanks,
members in byte order), so rewriting one keeps its size; the history in
the game's compact lines, in the order the merge keeps them.
"""

import json
import os
import sys

MIB = 1024 * 1024
LIMITS = {
    "players.json": 16 * MIB,
    "history.jsonl": 256 * MIB,
    "scores.json": 64 * MIB,
    "achievements.json": 16 * MIB,
    "ratings.json": 32 * MIB,
    "settings.json": 16 * MIB,
    "songs/imported/imported-hashes.json": 32 * MIB,
}
# What a pretty store adds around its records, with room to spare.
FRAME = 4096
RATED = {"favorite": {"at": 1_650_000_000_000, "value": 1},
         "song": {"at": 1_650_000_000_001, "value": 4}}


def pretty(value):
    return json.dumps(value, indent=2, sort_keys=True, separators=(",", ": "))


def element(value, depth):
    """The bytes value takes as an element of an array at depth, with ",\n"."""
    text = pretty(value)
    return len(text) + 2 * depth * (text.count("\n") + 1) + 2


def member(name, value, depth):
    """The bytes a member takes in an object at depth, with ",\n"."""
    return element(value, depth) + len(json.dumps(name)) + 2


def take(records, budget, size_of):
    """The first records whose sizes fit in budget bytes."""
    out = []
    used = 0
    for record in records:
        used += size_of(record)
        if used > budget:
            break
        out.append(record)
    return out


def players(count):
    for i in range(count):
        yield {"colour": i % 8, "created_ms": 1_600_000_000_000 + i, "id": 1 + i,
               "name": f"Player {i:06d}"}


def run_line(i, player_count):
    score = 600_000 + (i * 7919) % 400_000
    return json.dumps({
        "title": f"Song {i % 5000:04d}", "artist": f"Band {i % 700:03d}",
        "difficulty": ("easy", "medium", "hard", "expert")[i % 4],
        "started_ms": 1_600_000_000_000 + i * 60_000, "played_s": 180.5, "track_s": 191.25,
        "completed": True, "players": 1, "practice": False, "autopilot": False,
        "score": score, "accuracy": 0.875, "source": "imported", "player": 1 + i % player_count,
        "detail": {"best_streak": 412, "perfect": 530, "great": 91, "good": 14, "miss": 5,
                   "overstrums": 2, "mean_offset_ms": -3.5, "hype_activations": 3,
                   "phrases_completed": 22, "sustains_held": 40, "sustains_dropped": 1,
                   "failed": False},
        "chart_hash": f"{i * 2654435761 % (1 << 64):064x}", "genre": "Rock",
        "tap_mode": False, "no_fail": False, "speed_percent": 100,
    }, separators=(",", ":")) + "\n"


def score_record(i):
    return {"title": f"Song {i // 4:05d}", "artist": f"Band {i % 700:03d}",
            "difficulty": ("easy", "medium", "hard", "expert")[i % 4],
            "score": 900_000 + i % 99_999, "accuracy": 0.96875, "best_streak": 800 + i % 200,
            "perfect": 900, "great": 40, "good": 6, "miss": 1, "at_ms": 1_650_000_000_000 + i}


RECORD_LIMIT = 80 * MIB


def dense(data):
    """Every store at its limit in the form that is largest once parsed."""
    def write(name, text):
        path = os.path.join(data, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def padded(document, limit):
        head = json.dumps(document, separators=(",", ":"))[:-1] + ',"padding":['
        count = (limit - len(head) - 64) // 2
        return head + ",".join("0" * count) + "]}"

    documents = {
        "players.json": {"adopted": False, "next_id": 2, "selected": None,
                         "players": [{"colour": 0, "created_ms": 1, "id": 1, "name": "Ann"}]},
        "scores.json": {"records": [score_record(0)], "version": 3},
        "achievements.json": {"1": {"at": {"first": 1}}},
        "ratings.json": {"players": {"1": {"song:a": RATED}}, "version": 1},
        "settings.json": {"changed_ms": {"theme": 5}, "theme": "dark"},
    }
    for name, document in documents.items():
        write(name, padded(document, LIMITS[name]))
    index_limit = LIMITS["songs/imported/imported-hashes.json"]
    write("songs/imported/imported-hashes.json", "[" + ",".join("0" * ((index_limit - 64) // 2)) + "]")
    dense_history(data)


def dense_history(data):
    lines = [run_line(0, 1)]
    size = len(lines[0])
    i = 0
    while True:
        line = f"{i}\n"
        if size + len(line) > LIMITS["history.jsonl"] - FRAME:
            break
        lines.append(line)
        size += len(line)
        i += 1
    with open(os.path.join(data, "history.jsonl"), "w", encoding="utf-8") as f:
        f.write("".join(lines))


def dense_record(data):
    pairs = (RECORD_LIMIT - 64) // 6
    os.makedirs(os.path.join(data, "sync"), exist_ok=True)
    with open(os.path.join(data, "sync", "merge-intent.json"), "w", encoding="utf-8") as f:
        f.write('{"assign":[' + ",".join(["[0,0]"] * pairs) + '],"replace":[]}')


def main():
    data, mode = sys.argv[1], sys.argv[2]
    if mode == "dense":
        dense(data)
        return
    if mode == "record":
        dense_record(data)
        return
    if mode == "history":
        dense_history(data)
        return
    share = float(sys.argv[3]) if len(sys.argv) > 3 else 1.0
    first_run = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    limits = mode == "limits"

    def budget(name):
        return int((LIMITS[name] - FRAME) * share)

    def count(n):
        return int(n * share)

    os.makedirs(os.path.join(data, "songs", "imported"), exist_ok=True)

    def write(name, text):
        with open(os.path.join(data, name), "w", encoding="utf-8") as f:
            f.write(text)

    if limits:
        roster = take(players(1_000_000), budget("players.json"),
                      lambda p: element(p, 2))
    else:
        roster = list(players(4))
    write("players.json", pretty({"adopted": False, "next_id": len(roster) + 1,
                                  "players": roster, "selected": None}))
    player_count = len(roster) if not limits else 4

    if limits:
        lines = take((run_line(first_run + i, player_count) for i in range(10_000_000)),
                     budget("history.jsonl"), len)
    else:
        lines = [run_line(first_run + i, player_count) for i in range(count(10_000))]
    write("history.jsonl", "".join(lines))

    if limits:
        records = take((score_record(i) for i in range(10_000_000)), budget("scores.json"),
                       lambda r: element(r, 2))
    else:
        records = [score_record(i) for i in range(count(2_000))]
    write("scores.json", pretty({"records": records, "version": 3}))

    per_player = 10_000_000 if limits else count(60)
    stamps = ((f"{1 + p}", f"achievement_{a:07d}", 1_650_000_000_000 + a)
              for p in range(player_count) for a in range(per_player))
    if limits:
        stamps = take(stamps, budget("achievements.json"), lambda s: member(s[1], s[2], 3))
    achievements = {}
    for player, name, at in stamps:
        achievements.setdefault(player, {"at": {}})["at"][name] = at
    write("achievements.json", pretty(achievements))

    rated = ((1 + i % player_count, f"song:{i:08d}") for i in range(10_000_000))
    if limits:
        rated = take(rated, budget("ratings.json"), lambda r: member(r[1], RATED, 3))
    else:
        rated = [(1 + i % player_count, f"song:{i:08d}") for i in range(count(2_000))]
    ratings = {}
    for player, item in rated:
        ratings.setdefault(str(player), {})[item] = RATED
    write("ratings.json", pretty({"players": ratings, "version": 1}))

    settings = {"changed_ms": {"theme": 5, "scroll_speed": 5}, "theme": "dark",
                "scroll_speed": 1.25, "volume": 80}
    if limits:
        settings["recent_searches"] = take((f"search {i:08d}" for i in range(10_000_000)),
                                           budget("settings.json"), lambda s: element(s, 2))
    write("settings.json", pretty(settings))

    hashes = (f"{i * 11400714819323198485 % (1 << 64):064x}" for i in range(10_000_000))
    if limits:
        index = take(hashes, budget("songs/imported/imported-hashes.json"), lambda h: element(h, 1))
    else:
        index = [next(hashes) for _ in range(count(2_000))]
    write("songs/imported/imported-hashes.json", pretty(sorted(index)))
    if limits:
        for name, limit in LIMITS.items():
            size = os.path.getsize(os.path.join(data, name))
            if size > limit:
                sys.exit(f"fill_career: {name} is {size} bytes, past its {limit}")


if __name__ == "__main__":
    main()
