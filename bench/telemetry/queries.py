#!/usr/bin/python3
"""The six queries of `telemetry bench` side by side with the sqlite3
command-line tool running the same statements, with the same parameters
bound, on the same store (`.timer on`, wall time, RUNS runs each, median).
Our times are the medians of the query table of the bench outputs given.
The calibration bias is one statement for the groups and one per group for
its middle hit, as the program runs it; the tool's time is their sum. The
goal: at most 1.5 times the tool's time for every query that takes the tool
over 10 ms.

    queries.py STORE RUNS BENCH_OUTPUT...
"""

import sqlite3
import statistics
import subprocess
import sys

FILTER = "\n  AND (?{0} IS NULL OR s.player_id = ?{0})" \
         "\n  AND (?{1} IS NULL OR s.difficulty = ?{1})" \
         "\n  AND (?{2} IS NULL OR s.started_ms >= ?{2})"
PLAYED = "s.autopilot = 0 AND s.practice = 0"

EVENTS = ("SELECT sequence, song_time_us, event_type, note_index, action, delta_us, rating, value, "
          "flags FROM gameplay_event WHERE session_id = ?1 ORDER BY sequence")
NOTE_QUALITY = ("SELECT e.note_index, e.event_type, e.delta_us\n"
                "FROM gameplay_event e JOIN gameplay_session s ON s.session_id = e.session_id\n"
                "WHERE s.chart_hash = ?1 AND s.difficulty = ?2\n"
                "  AND e.note_index IS NOT NULL AND e.event_type IN (?3, ?4, ?5)\n"
                f"  AND {PLAYED}{FILTER.format(6, 7, 8)}\n"
                "ORDER BY e.note_index")
GENERATORS = ("SELECT s.generator_version,\n"
              "  COUNT(DISTINCT s.session_id) AS sessions,\n"
              "  COUNT(*) AS judged,\n"
              "  SUM(CASE WHEN e.event_type = ?1 THEN 1 ELSE 0 END) AS misses,\n"
              "  AVG(ABS(COALESCE(e.delta_us, 0))) AS mean_abs_us,\n"
              "  SUM(CASE WHEN s.completion = ?2 THEN 1 ELSE 0 END) AS completed_rows\n"
              "FROM gameplay_session s JOIN gameplay_event e ON e.session_id = s.session_id\n"
              "WHERE s.difficulty = ?3 AND s.autopilot = 0 AND s.practice = 0\n"
              "  AND e.event_type IN (?4, ?1)\n"
              "  AND (?5 IS NULL OR s.genre = ?5)\n"
              "GROUP BY s.generator_version\n"
              "ORDER BY sessions DESC")
CALIBRATION_GROUPS = ("SELECT s.input_device, s.input_offset_ms, COUNT(*)\n"
                      "FROM gameplay_event e JOIN gameplay_session s ON s.session_id = e.session_id\n"
                      "WHERE e.event_type = ?1 AND e.delta_us IS NOT NULL\n"
                      "  AND s.autopilot = 0 AND s.practice = 0\n"
                      "  AND (?2 IS NULL OR s.player_id = ?2)\n"
                      "GROUP BY s.input_device, s.input_offset_ms\n"
                      "HAVING COUNT(*) >= ?3")
CALIBRATION_MEDIAN = ("SELECT e.delta_us\n"
                      "FROM gameplay_event e JOIN gameplay_session s ON s.session_id = e.session_id\n"
                      "WHERE e.event_type = ?1 AND e.delta_us IS NOT NULL\n"
                      "  AND s.autopilot = 0 AND s.practice = 0\n"
                      "  AND s.input_device = ?2\n"
                      "  AND s.input_offset_ms IS ?3\n"
                      "  AND (?4 IS NULL OR s.player_id = ?4)\n"
                      "ORDER BY e.delta_us\n"
                      "LIMIT 1 OFFSET ?5")
HISTOGRAM = ("SELECT CAST(e.delta_us / ?1 AS INTEGER) AS bucket, COUNT(*)\n"
             "FROM gameplay_event e JOIN gameplay_session s ON s.session_id = e.session_id\n"
             "WHERE e.event_type = ?2 AND e.delta_us IS NOT NULL\n"
             f"  AND {PLAYED}\n"
             f"  AND (?3 IS NULL OR s.chart_hash = ?3){FILTER.format(4, 5, 6)}\n"
             "GROUP BY bucket ORDER BY bucket")
ORPHANS = ("SELECT s.input_device,\n"
           "  SUM(CASE WHEN NOT EXISTS (SELECT 1 FROM gameplay_event r\n"
           "      WHERE r.session_id = a.session_id AND r.event_type IN (?2, ?3)\n"
           "        AND r.sequence > a.sequence AND r.sequence <= a.sequence + 3)\n"
           "    THEN 1 ELSE 0 END) AS orphans,\n"
           "  COUNT(*) AS strums\n"
           "FROM gameplay_event a JOIN gameplay_session s ON s.session_id = a.session_id\n"
           "WHERE a.event_type = ?1 AND a.action = ?4\n"
           "  AND s.autopilot = 0 AND s.practice = 0\n"
           "GROUP BY s.input_device")

HIT, MISS, OVERSTRUM, ACTION, STRUM, COMPLETED = 20, 21, 22, 10, 10, 1


def literal(value):
    if value is None:
        return "NULL"
    if isinstance(value, str):
        return value  # the tool binds what does not read as an expression as text
    return repr(value)


def tool_ms(store, statement, params, runs):
    """Median wall time of `statement` in the tool over `runs` runs."""
    script = [".output /dev/null"]
    script += [f".parameter set ?{k} {literal(v)}" for k, v in params.items()]
    script.append(".timer on")
    script += [statement.replace("\n", " ") + ";"] * runs
    done = subprocess.run(["sqlite3", "-bail", store], input="\n".join(script) + "\n",
                          capture_output=True, text=True, check=True)
    times = [float(line.split()[3]) * 1000.0 for line in done.stdout.splitlines()
             if line.startswith("Run Time: real ")]
    assert len(times) == runs, done.stdout + done.stderr
    return statistics.median(times)


def ours_ms(outputs):
    """Per query name, the median of the milliseconds in the bench outputs."""
    times = {}
    for path in outputs:
        with open(path) as f:
            lines = f.read().splitlines()
        start = lines.index("query                                    rows        time") + 1
        for line in lines[start:]:
            if not line:
                break
            times.setdefault(line[:40].rstrip(), []).append(float(line[49:57]))
    return {name: statistics.median(t) for name, t in times.items()}


def main():
    store, runs, outputs = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    db = sqlite3.connect(f"file:{store}?mode=ro", uri=True)
    session_id, chart_hash, difficulty = db.execute(
        "SELECT session_id, chart_hash, difficulty FROM gameplay_session "
        "ORDER BY started_ms DESC, session_id DESC LIMIT 1").fetchone()
    groups = db.execute(CALIBRATION_GROUPS.replace("?1", str(HIT)).replace("?2", "NULL")
                        .replace("?3", "100")).fetchall()
    db.close()

    tool = {
        "every event of one session": tool_ms(store, EVENTS, {1: session_id}, runs),
        "note quality of one chart version": tool_ms(
            store, NOTE_QUALITY,
            {1: chart_hash, 2: difficulty, 3: HIT, 4: MISS, 5: OVERSTRUM, 6: None, 7: None,
             8: None}, runs),
        "generator comparison, one genre": tool_ms(
            store, GENERATORS, {1: MISS, 2: COMPLETED, 3: 1, 4: HIT, 5: "rock"}, runs),
        "calibration bias, every player": tool_ms(
            store, CALIBRATION_GROUPS, {1: HIT, 2: None, 3: 100}, runs) + sum(
            tool_ms(store, CALIBRATION_MEDIAN,
                    {1: HIT, 2: device, 3: offset, 4: None, 5: hits // 2}, runs)
            for device, offset, hits in groups),
        "timing histogram, everything": tool_ms(
            store, HISTOGRAM, {1: 10000, 2: HIT, 3: None, 4: None, 5: None, 6: None}, runs),
        "strums that did nothing": tool_ms(
            store, ORPHANS, {1: ACTION, 2: HIT, 3: OVERSTRUM, 4: STRUM}, runs),
    }
    ours = ours_ms(outputs)
    print(f"{'query':<36} {'tavelark':>10} {'sqlite3':>10} {'ratio':>7}  goal")
    for name, theirs in tool.items():
        mine = ours[name]
        ratio = mine / theirs if theirs > 0 else float("inf")
        goal = ("met" if ratio <= 1.5 else "MISSED") if theirs > 10 else "(tool under 10 ms)"
        print(f"{name:<36} {mine:>8.2f}ms {theirs:>8.2f}ms {ratio:>7.2f}  {goal}")


if __name__ == "__main__":
    main()
