-- The song index as the sqlite3 tool builds it from the song folders under
-- songs/ by itself: fsdir lists the folders, readfile reads each song.json,
-- json_extract and json_each take out the fields `library --index` stores,
-- and the rows go into the program's own tables in one transaction. Run
-- from the folder holding songs/, on a store with the program's schema.
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
PRAGMA foreign_keys = ON;
BEGIN;
CREATE TEMP TABLE doc AS
  SELECT substr(name, 7, length(name) - 16) AS folder, readfile(name) AS j
  FROM fsdir('songs') WHERE name GLOB 'songs/*/song.json';
INSERT INTO song (song_id, folder, title, artist, album, release_year, language, duration_s,
                  bpm, key_tonic, key_minor, energy, loudness_lufs, has_lyrics, has_vocals,
                  chart_hash, chart_version, imported_at, updated_at, schema_seen)
  SELECT json_extract(j, '$.identity.song_id'), folder, json_extract(j, '$.identity.title.value'),
         (SELECT group_concat(value, ', ') FROM json_each(j, '$.identity.artists')),
         json_extract(j, '$.identity.album.value'),
         json_extract(j, '$.descriptive.release_year.value'),
         json_extract(j, '$.descriptive.language.value'), json_extract(j, '$.musical.duration_s'),
         json_extract(j, '$.musical.bpm.value'), json_extract(j, '$.musical.key.value.tonic'),
         json_extract(j, '$.musical.key.value.mode') = 'minor',
         json_extract(j, '$.features.energy'), json_extract(j, '$.features.loudness_lufs'),
         json_extract(j, '$.lyrics.has_lyrics'), NULL, json_extract(j, '$.gameplay.chart_hash'),
         json_extract(j, '$.gameplay.chart_version'), json_extract(j, '$.lifecycle.imported_at'),
         json_extract(j, '$.lifecycle.updated_at'), json_extract(j, '$.schema_version')
  FROM doc ORDER BY folder;
INSERT INTO song_genre (song_id, genre, rank)
  SELECT json_extract(d.j, '$.identity.song_id'), json_extract(g.value, '$.value'), g.key
  FROM doc d, json_each(d.j, '$.descriptive.genres') g;
INSERT INTO song_chart (song_id, instrument, difficulty, note_count, sustain_count, chord_count,
                        nps, peak_nps)
  SELECT json_extract(d.j, '$.identity.song_id'),
         CASE json_extract(c.value, '$.instrument') WHEN 'guitar' THEN 0 END,
         CASE json_extract(f.value, '$[0]')
           WHEN 'easy' THEN 0 WHEN 'medium' THEN 1 WHEN 'hard' THEN 2 WHEN 'expert' THEN 3 END,
         json_extract(f.value, '$[1].note_count'), json_extract(f.value, '$[1].sustain_count'),
         json_extract(f.value, '$[1].chord_count'), json_extract(f.value, '$[1].notes_per_second'),
         json_extract(f.value, '$[1].peak_notes_per_second')
  FROM doc d, json_each(d.j, '$.gameplay.charts') c, json_each(c.value, '$.difficulties') f;
COMMIT;
