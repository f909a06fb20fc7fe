#!/usr/bin/python3
"""Writes a songs directory of generated song folders, each with a song.json,
and the SQL that puts the same rows into a song index, for the sqlite3 tool.

    make_library.py ROOT COUNT SQL_PER_SONG SQL_ONE_TRANSACTION

Song i gets the chart hash "{i:016x}", the title "Song {i}" and the artist
"Artist {i % 997}"; every tenth song shares its audio fingerprint with the
song before it, so that the duplicate report has groups to print. Fixed
seed: the same arguments give the same bytes.
"""

import json
import os
import random
import struct
import sys

root, count, sql_each, sql_one = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
rng = random.Random(19)
GENRES = ["Rock", "Pop", "Jazz", "Metal", "Folk", "Electronic", "Blues", "Punk"]
DIFFICULTIES = ["easy", "medium", "hard", "expert"]


def f32(x):
    """The 32-bit float nearest x, as the 64-bit number the index stores."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def sql_text(s):
    return "NULL" if s is None else "'" + s.replace("'", "''") + "'"


def sql_real(x):
    return "NULL" if x is None else repr(x)


def song(i):
    if i % 10 != 9:
        song.previous_print = f"fnv1a64:{rng.getrandbits(64):016x}:{4000000 + i}"
    content_hash = song.previous_print
    genres = rng.sample(GENRES, rng.randint(1, 3))
    energy = f32(rng.random())
    lufs = f32(-20 + 12 * rng.random())
    charts = []
    for d in DIFFICULTIES:
        notes = rng.randint(100, 1500)
        nps = f32(notes / 200.0)
        charts.append((d, {"note_count": notes, "sustain_count": notes // 7,
                           "chord_count": notes // 11, "notes_per_second": nps,
                           "peak_notes_per_second": f32(nps * 2.5)}))
    doc = {
        "schema_version": 1,
        "identity": {"song_id": f"tl_{i:09d}{i:013d}",
                     "title": {"value": f"Song {i}", "source": "embedded"},
                     "artists": [f"Artist {i % 997}"],
                     "album": {"value": f"Album {i % 313}", "source": "embedded"}},
        "descriptive": {"genres": [{"value": g, "source": "embedded"} for g in genres],
                        "release_year": {"value": 1960 + i % 60, "source": "embedded"},
                        "language": {"value": "en", "source": "inferred", "confidence": 0.5}},
        "source": {"kind": "local_file"},
        "file": {"filename": "song.ogg", "size_bytes": int(content_hash.split(":")[2]),
                 "content_hash": content_hash,
                 "codec": "vorbis", "sample_rate": 44100, "channels": 2, "lossy": True},
        "musical": {"duration_s": 180.0 + i % 120, "bpm": {"value": 90.0 + i % 90,
                    "source": "analyzed", "confidence": 0.75},
                    "key": {"value": {"tonic": i % 12, "mode": "minor" if i % 3 else "major"},
                            "source": "analyzed"}},
        "features": {"energy": energy, "loudness_lufs": lufs},
        "lyrics": {"has_lyrics": i % 2 == 0},
        "gameplay": {"chart_hash": f"{i:016x}", "chart_version": 1, "chart_file": "chart.json",
                     "charts": [{"instrument": "guitar", "difficulties": [[d, s] for d, s in charts]}]},
        "lifecycle": {"imported_at": 1700000000000 + i, "updated_at": 1700000500000 + i},
    }
    return doc, genres, charts


def statements(doc, genres, charts, folder):
    ident = doc["identity"]
    sid = sql_text(ident["song_id"])
    m = doc["musical"]
    key = m["key"]["value"]
    row = [sid, sql_text(folder), sql_text(ident["title"]["value"]),
           sql_text(", ".join(ident["artists"])), sql_text(ident["album"]["value"]),
           str(doc["descriptive"]["release_year"]["value"]),
           sql_text(doc["descriptive"]["language"]["value"]), sql_real(m["duration_s"]),
           sql_real(m["bpm"]["value"]), str(key["tonic"]), "1" if key["mode"] == "minor" else "0",
           sql_real(doc["features"]["energy"]), sql_real(doc["features"]["loudness_lufs"]),
           "1" if doc["lyrics"]["has_lyrics"] else "0", "NULL",
           sql_text(doc["gameplay"]["chart_hash"]), "1",
           str(doc["lifecycle"]["imported_at"]), str(doc["lifecycle"]["updated_at"]), "1"]
    out = [f"DELETE FROM song WHERE song_id = {sid};",
           "INSERT INTO song (song_id, folder, title, artist, album, release_year, language, "
           "duration_s, bpm, key_tonic, key_minor, energy, loudness_lufs, has_lyrics, has_vocals, "
           "chart_hash, chart_version, imported_at, updated_at, schema_seen) VALUES ("
           + ", ".join(row) + ");"]
    for rank, g in enumerate(genres):
        out.append(f"INSERT OR REPLACE INTO song_genre (song_id, genre, rank) "
                   f"VALUES ({sid}, {sql_text(g)}, {rank});")
    for d, s in charts:
        out.append("INSERT OR REPLACE INTO song_chart (song_id, instrument, difficulty, "
                   "note_count, sustain_count, chord_count, nps, peak_nps) VALUES ("
                   f"{sid}, 0, {DIFFICULTIES.index(d)}, {s['note_count']}, {s['sustain_count']}, "
                   f"{s['chord_count']}, {sql_real(s['notes_per_second'])}, "
                   f"{sql_real(s['peak_notes_per_second'])});")
    return out


song.previous_print = None
os.makedirs(root, exist_ok=True)
header = ["PRAGMA journal_mode = WAL;", "PRAGMA synchronous = NORMAL;",
          "PRAGMA foreign_keys = ON;", "DELETE FROM song;"]
with open(sql_each, "w") as each, open(sql_one, "w") as one:
    each.write("\n".join(header) + "\n")
    one.write("\n".join(header) + "\nBEGIN;\n")
    for i in range(count):
        doc, genres, charts = song(i)
        folder = f"song-{i:05d}"
        os.makedirs(os.path.join(root, folder), exist_ok=True)
        with open(os.path.join(root, folder, "song.json"), "w") as f:
            f.write(json.dumps(doc, indent=2) + "\n")
        body = statements(doc, genres, charts, folder)
        each.write("BEGIN;\n" + "\n".join(body) + "\nCOMMIT;\n")
        one.write("\n".join(body) + "\n")
    one.write("COMMIT;\n")
