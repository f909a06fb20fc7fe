#!/usr/bin/python3
"""Writes, for the sqlite3 command-line tool, the SQL that makes the store
`telemetry bench` fills, read back from a store it kept: the connection's
pragmas, the schema (bench/import/schema.sql), then per session what the
fill does: the session row inserted on its own, its events in transactions
of 500 (a session's last one holds the rest), then its end set.

    peer_sql.py STORE > peer.sql
"""

import os
import sqlite3
import sys

BATCH = 500
SESSION_COLUMNS = (
    "uid, started_ms, title, artist, genre, chart_hash, song_id, chart_file, difficulty, "
    "player_slot, player_id, game_version, chart_format, generator_version, scoring_version, "
    "analysis_version, vocal_version, telemetry_schema, detail, input_device, input_offset_ms, "
    "video_offset_ms, mic_offset_ms, tap_mode, no_fail, practice, autopilot, notes_total")
EVENT_COLUMNS = ("session_id, sequence, song_time_us, event_type, note_index, action, delta_us, "
                 "rating, value, flags")


def literal(value):
    if value is None:
        return "NULL"
    if isinstance(value, (int, float)):
        return repr(value)
    return "'" + value.replace("'", "''") + "'"


def values(row):
    return ", ".join(literal(v) for v in row)


def main():
    store = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True)
    out = sys.stdout
    out.write("PRAGMA journal_mode = WAL;\nPRAGMA synchronous = NORMAL;\nPRAGMA foreign_keys = ON;\n")
    schema = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../import/schema.sql")
    with open(schema) as f:
        out.write(f.read())
    sessions = store.execute(
        f"SELECT session_id, {SESSION_COLUMNS}, ended_ms, completion, dropped_events, "
        "telemetry_complete FROM gameplay_session ORDER BY session_id").fetchall()
    width = len(SESSION_COLUMNS.split(","))
    for row in sessions:
        session_id = row[0]
        out.write(f"INSERT INTO gameplay_session ({SESSION_COLUMNS}) VALUES "
                  f"({values(row[1:1 + width])});\n")
        events = store.execute(f"SELECT {EVENT_COLUMNS} FROM gameplay_event WHERE session_id = ? "
                               "ORDER BY sequence", (session_id,))
        pending = 0
        for event in events:
            if pending == 0:
                out.write("BEGIN DEFERRED;\n")
            out.write(f"INSERT OR REPLACE INTO gameplay_event ({EVENT_COLUMNS}) VALUES "
                      f"({values(event)});\n")
            pending += 1
            if pending == BATCH:
                out.write("COMMIT;\n")
                pending = 0
        if pending:
            out.write("COMMIT;\n")
        ended_ms, completion, dropped, complete = row[1 + width:]
        out.write(f"UPDATE gameplay_session SET ended_ms = {literal(ended_ms)}, completion = "
                  f"{completion}, dropped_events = {dropped}, telemetry_complete = {complete}, "
                  f"practice = practice OR 0 WHERE session_id = {session_id};\n")


if __name__ == "__main__":
    main()
