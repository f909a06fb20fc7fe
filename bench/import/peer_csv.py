#!/usr/bin/python3
"""Writes, for the sqlite3 command-line tool's `.import`, the rows that
`telemetry import` stores from the log files of DIR (the rows of
peer_sql.py): sessions.csv, events.csv and notes.csv in OUT, and OUT/import.sql,
which sets the connection's pragmas, builds the schema (schema.sql), then in
one transaction `.import`s the three files into staging tables and copies
them into the store with one INSERT … SELECT per table.

    peer_csv.py DIR OUT

The staging tables are there because `.import` stores an empty field as an
empty text, never as NULL: a NULL is written as \\N and turned back by
NULLIF on the way into the store.
"""

import csv
import os
import sys

import peer_sql

NULL = "\\N"
EVENT_COLUMNS = ["session_id", "sequence", "event_type", "note_index", "delta_us", "rating",
                 "flags"]
NOTE_COLUMNS = ["session_id", "written_ms", "kind", "value", "text"]
# The columns that may hold NULL; every other one always has a value.
NULLABLE = {"note_index", "delta_us", "rating", "value", "text"}


def field(value):
    if value is None:
        return NULL
    if isinstance(value, bool):
        return int(value)
    return value


def staged(table, columns):
    return f"CREATE TEMP TABLE {table} ({', '.join(columns)});\n"


def copy(table, staging, columns):
    values = ", ".join(f"NULLIF({c}, '{NULL}')" if c in NULLABLE else c for c in columns)
    return (f"INSERT INTO main.{table} ({', '.join(columns)}) "
            f"SELECT {values} FROM temp.{staging} ORDER BY rowid;\n")


def main():
    directory, out_dir = sys.argv[1], os.path.abspath(sys.argv[2])
    os.makedirs(out_dir, exist_ok=True)
    paths = {name: os.path.join(out_dir, name + ".csv") for name in ("sessions", "events",
                                                                   "notes")}
    session_columns = None
    with open(paths["sessions"], "w", newline="") as sessions_file, \
            open(paths["events"], "w", newline="") as events_file, \
            open(paths["notes"], "w", newline="") as notes_file:
        sessions = csv.writer(sessions_file, lineterminator="\n")
        events = csv.writer(events_file, lineterminator="\n")
        notes = csv.writer(notes_file, lineterminator="\n")
        for session_id, made in peer_sql.sessions(directory):
            session, session_events, session_notes = made
            session_columns = ["session_id"] + list(session)
            sessions.writerow([session_id] + [field(v) for v in session.values()])
            for sequence, (event_type, note_index, delta, rating, flags) in \
                    enumerate(session_events):
                events.writerow([session_id, sequence, event_type, field(note_index),
                                 field(delta), field(rating), flags])
            for kind, value, text in session_notes:
                notes.writerow([session_id, session["started_ms"], kind, field(value),
                                field(text)])
    if session_columns is None:
        sys.exit("peer_csv: no log with a session header")

    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "schema.sql")) as f:
        schema = f.read()
    with open(os.path.join(out_dir, "import.sql"), "w") as out:
        out.write("PRAGMA journal_mode = WAL;\nPRAGMA synchronous = NORMAL;\n"
                  "PRAGMA foreign_keys = ON;\n")
        out.write(schema)
        out.write(staged("session_in", session_columns))
        out.write(staged("event_in", EVENT_COLUMNS))
        out.write(staged("note_in", NOTE_COLUMNS))
        out.write("BEGIN DEFERRED;\n")
        out.write(f".import --csv {paths['sessions']} session_in\n")
        out.write(f".import --csv {paths['events']} event_in\n")
        out.write(f".import --csv {paths['notes']} note_in\n")
        out.write(copy("gameplay_session", "session_in", session_columns))
        out.write(copy("gameplay_event", "event_in", EVENT_COLUMNS))
        out.write(copy("session_note", "note_in", NOTE_COLUMNS))
        out.write("COMMIT;\n")


if __name__ == "__main__":
    main()
