-- The telemetry store's schema at version 3, as its three migrations build
-- it, each in a transaction of its own; the peer store of compare.sh.
BEGIN DEFERRED;
CREATE TABLE gameplay_session (
    session_id INTEGER PRIMARY KEY,
    uid TEXT NOT NULL UNIQUE,
    started_ms INTEGER NOT NULL,
    ended_ms INTEGER,
    title TEXT NOT NULL,
    artist TEXT NOT NULL,
    genre TEXT,
    chart_hash TEXT NOT NULL,
    chart_file TEXT,
    difficulty INTEGER NOT NULL,
    player_slot INTEGER NOT NULL,
    player_id INTEGER,
    game_version TEXT NOT NULL,
    chart_format INTEGER NOT NULL,
    generator_version TEXT,
    scoring_version INTEGER NOT NULL,
    analysis_version INTEGER,
    vocal_version INTEGER,
    telemetry_schema INTEGER NOT NULL,
    detail INTEGER NOT NULL,
    input_device INTEGER NOT NULL,
    input_offset_ms REAL,
    video_offset_ms REAL,
    mic_offset_ms REAL,
    tap_mode INTEGER NOT NULL,
    no_fail INTEGER NOT NULL,
    practice INTEGER NOT NULL,
    autopilot INTEGER NOT NULL,
    completion INTEGER NOT NULL DEFAULT 0,
    notes_total INTEGER NOT NULL,
    dropped_events INTEGER NOT NULL DEFAULT 0,
    telemetry_complete INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE gameplay_event (
    session_id INTEGER NOT NULL REFERENCES gameplay_session(session_id) ON DELETE CASCADE,
    sequence INTEGER NOT NULL,
    song_time_us INTEGER,
    event_type INTEGER NOT NULL,
    note_index INTEGER,
    action INTEGER,
    delta_us INTEGER,
    rating INTEGER,
    value INTEGER,
    flags INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (session_id, sequence)
) WITHOUT ROWID;
CREATE TABLE session_note (
    session_id INTEGER NOT NULL REFERENCES gameplay_session(session_id) ON DELETE CASCADE,
    written_ms INTEGER NOT NULL,
    kind INTEGER NOT NULL,
    value INTEGER,
    text TEXT
);
CREATE INDEX ix_event_note ON gameplay_event(session_id, note_index) WHERE note_index IS NOT NULL;
CREATE INDEX ix_event_type ON gameplay_event(event_type, session_id);
CREATE INDEX ix_sess_chart ON gameplay_session(chart_hash, difficulty, started_ms);
CREATE INDEX ix_sess_song ON gameplay_session(title, artist, started_ms);
CREATE INDEX ix_sess_gen ON gameplay_session(generator_version, chart_hash);
CREATE INDEX ix_note_session ON session_note(session_id);
PRAGMA user_version = 1;
COMMIT;
BEGIN DEFERRED;
CREATE TABLE note_context (
    chart_hash TEXT NOT NULL,
    difficulty INTEGER NOT NULL,
    note_index INTEGER NOT NULL,
    onset INTEGER NOT NULL,
    energy INTEGER NOT NULL,
    brightness INTEGER NOT NULL,
    bar_phase INTEGER NOT NULL,
    repeat_id INTEGER NOT NULL,
    flags INTEGER NOT NULL,
    PRIMARY KEY (chart_hash, difficulty, note_index)
) WITHOUT ROWID;
PRAGMA user_version = 2;
COMMIT;
BEGIN DEFERRED;
ALTER TABLE gameplay_session ADD COLUMN song_id TEXT;
CREATE INDEX ix_sess_song_id ON gameplay_session(song_id, started_ms) WHERE song_id IS NOT NULL;
PRAGMA user_version = 3;
COMMIT;
