#!/usr/bin/python3
"""Writes the statements that a backfill of the store STORE against the
index INDEX runs, for the sqlite3 tool: the read of the sessions without a
song, the counts, and per session the chart-hash query, the name query when
the chart hash found nothing, and the update when a song was found. The
outcome of each query is worked out here, so the script runs exactly the
statements the program runs.

    backfill_sql.py STORE INDEX OUT
"""

import sqlite3
import sys

store, index, out = sys.argv[1:4]


def quoted(text):
    return "'" + text.replace("'", "''") + "'"


sessions = sqlite3.connect(store).execute(
    "SELECT session_id, chart_hash, title, artist FROM gameplay_session "
    "WHERE song_id IS NULL ORDER BY session_id").fetchall()
idx = sqlite3.connect(index)
by_chart = "SELECT song_id FROM idx.song WHERE chart_hash = {}"
by_name = ("SELECT song_id FROM idx.song WHERE title = {} COLLATE NOCASE "
           "AND IFNULL(artist,'') = {} COLLATE NOCASE LIMIT 2")
counts = ["SELECT COUNT(*) FROM gameplay_session WHERE song_id IS NOT NULL;",
          "SELECT COUNT(*) FROM gameplay_session;"]
with open(out, "w") as f:
    f.write("PRAGMA synchronous = NORMAL;\nPRAGMA foreign_keys = ON;\n")
    f.write(f"ATTACH {quoted(index)} AS idx;\n")
    f.write("SELECT session_id, chart_hash, title, artist FROM gameplay_session "
            "WHERE song_id IS NULL ORDER BY session_id;\n")
    f.write("\n".join(counts) + "\n")
    for session_id, chart_hash, title, artist in sessions:
        f.write(by_chart.format(quoted(chart_hash)) + ";\n")
        found = idx.execute(by_chart.replace("idx.", "").format("?"), (chart_hash,)).fetchone()
        song = found[0] if found else None
        if song is None:
            f.write(by_name.format(quoted(title), quoted(artist)) + ";\n")
            named = idx.execute(by_name.replace("idx.", "").format("?", "?"),
                                (title, artist)).fetchall()
            song = named[0][0] if len(named) == 1 else None
        if song is not None:
            f.write(f"UPDATE gameplay_session SET song_id = {quoted(song)} "
                    f"WHERE session_id = {session_id};\n")
    f.write("\n".join(counts) + "\n")
