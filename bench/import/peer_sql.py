#!/usr/bin/python3
"""Writes, for the sqlite3 command-line tool, the SQL that stores the log files
of DIR as `telemetry import` stores them into an empty store: the connection's
pragmas, the schema (schema.sql), then per file, in the import's order, one
transaction of INSERT statements with the rows the import writes (the session
row already finished, its events, its player notes). Files without a session
header are left out, as the import counts them unreadable.

    peer_sql.py DIR > peer.sql

Reads only what make_logs.py writes: every line after the header is a note
line of one of the seven shapes.
"""

import json
import math
import os
import sys

DIFFICULTIES = {"easy": 0, "medium": 1, "hard": 2, "expert": 3}
RATINGS = {"perfect": 0, "great": 1, "good": 2}
HEADER_KEYS = {"schema", "title", "artist", "difficulty", "chart_hash", "generator",
               "started_ms", "player", "autopilot", "notes_total"}
I32 = (-2**31, 2**31 - 1)


def literal(value):
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, int):
        return str(value)
    return "'" + value.replace("'", "''") + "'"


def delta_us(off_ms):
    x = (off_ms / 1000.0) * 1000000.0
    if not math.isfinite(x):
        return 0
    whole = math.floor(abs(x))
    if abs(x) - whole >= 0.5:
        whole += 1
    return max(I32[0], min(I32[1], int(math.copysign(whole, x))))


def rows(text):
    """The session row, its events and its notes, or None without a header."""
    lines = text.split("\n")
    if text.endswith("\n"):
        lines.pop()
    try:
        header = json.loads(lines[0])
    except (ValueError, IndexError):
        return None
    if not isinstance(header, dict) or set(header) != HEADER_KEYS:
        return None
    events = []
    notes = []
    judged = 0
    for line in lines[1:]:
        v = json.loads(line.rstrip("\r"))
        if "i" in v and "off_ms" in v:
            events.append((20, v["i"], delta_us(v["off_ms"]), RATINGS.get(v["j"], 3), 0))
            judged += 1
        elif "i" in v:
            events.append((21, v["i"], None, None, 0))
            judged += 1
        elif "s" in v:
            events.append((31, v["s"], None, None, 8 if v["done"] else 0))
        elif "o" in v:
            events.append((22, v.get("near"), None, None, 0))
        elif "fun" in v:
            notes.append((0, v["fun"], None))
        elif "comment" in v:
            notes.append((1, None, v["comment"]))
        else:
            notes.append((2, 1 if v["versus"] == "better" else 0, v["parent"]))
    notes_total = min(header["notes_total"], 2**32 - 1)
    # Completed exactly when every note of the chart was judged.
    completion = 1 if notes_total >= 1 and judged >= notes_total else 3
    player = header["player"]
    session = {
        "uid": f"legacy-{header['started_ms']:016x}-{player:04x}",
        "started_ms": header["started_ms"],
        "ended_ms": header["started_ms"],
        "title": header["title"],
        "artist": header["artist"],
        "chart_hash": header["chart_hash"],
        "difficulty": DIFFICULTIES.get(header["difficulty"], 0),
        "player_slot": player if player <= 255 else 0,
        "game_version": header["generator"],
        "chart_format": 1,
        "scoring_version": 0,
        "telemetry_schema": 3,
        "detail": 0,
        "input_device": 0,
        "tap_mode": False,
        "no_fail": False,
        "practice": False,
        "autopilot": header["autopilot"],
        "completion": completion,
        "notes_total": notes_total,
        "dropped_events": 0,
        "telemetry_complete": 1,
    }
    return session, events, notes


def sessions(directory):
    """The rows of each log of DIR with a session header, in the import's
    order (names compared byte by byte), numbered from 1."""
    names = sorted((n for n in os.listdir(directory.encode()) if n.endswith(b".jsonl")
                    and n != b".jsonl"))
    session_id = 0
    for name in names:
        with open(os.path.join(directory.encode(), name), "rb") as f:
            made = rows(f.read().decode("utf-8"))
        if made is not None:
            session_id += 1
            yield session_id, made


def main():
    directory = sys.argv[1]
    out = sys.stdout
    out.write("PRAGMA journal_mode = WAL;\nPRAGMA synchronous = NORMAL;\nPRAGMA foreign_keys = ON;\n")
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "schema.sql")) as f:
        out.write(f.read())
    for session_id, (session, events, notes) in sessions(directory):
        columns = ", ".join(session)
        values = ", ".join(literal(v) for v in session.values())
        out.write("BEGIN DEFERRED;\n")
        out.write(f"INSERT INTO gameplay_session (session_id, {columns}) "
                  f"VALUES ({session_id}, {values});\n")
        for sequence, (event_type, note_index, delta, rating, flags) in enumerate(events):
            out.write("INSERT OR REPLACE INTO gameplay_event (session_id, sequence, "
                      "song_time_us, event_type, note_index, action, delta_us, rating, value, "
                      f"flags) VALUES ({session_id}, {sequence}, NULL, {event_type}, "
                      f"{literal(note_index)}, NULL, {literal(delta)}, {literal(rating)}, "
                      f"NULL, {flags});\n")
        for kind, value, text in notes:
            out.write("INSERT INTO session_note (session_id, written_ms, kind, value, text) "
                      f"VALUES ({session_id}, {session['started_ms']}, {kind}, "
                      f"{literal(value)}, {literal(text)});\n")
        out.write("COMMIT;\n")


if __name__ == "__main__":
    main()
