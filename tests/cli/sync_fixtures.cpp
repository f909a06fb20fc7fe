/*
 * Builds device data folders on disk, runs the sync command on them and reads the result back in
 * forms that two devices, or two moments, can be compared by. The fill functions write the JSON
 * stores as literal text and the telemetry through a real store; `SyncWorld::sync` then runs the
 * command on such a folder with the shims in place. Afterwards `tree` shows what changed,
 * `symmetric_parts` what two devices should share, and `expect_whole` whether the stores still
 * read. `symmetric_parts` dereferences what it parses, so it needs a folder whose roster and
 * history are well formed.
 */
#include "cli/sync_fixtures.hpp"

#include "core/career.hpp"
#include "core/history.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "sync/device_files.hpp"
#include "sync/files.hpp"
#include "sync/settings.hpp"
#include "sync/value.hpp"
#include "telemetry/fixtures.hpp"
#include "telemetry/merge_fixtures.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

namespace tavelark::sync::test {

namespace fs = std::filesystem;
using tavelark::telemetry::test::add_session;
using tavelark::telemetry::test::open_store;
using tavelark::test::read_file;
using tavelark::test::write_file;

namespace {

// The name goes into the JSON unescaped, so it must hold no quote or backslash.
std::string player(std::uint64_t id, std::string_view name, std::uint64_t created_ms) {
    return fmt::format(R"({{"id": {}, "name": "{}", "created_ms": {}, "colour": 0}})", id, name,
                       created_ms);
}

// `next_id` is not derived from the players: the caller passes a number above every id in use, as
// 6 for player 5 and 10 for player 9.
std::string roster(const std::vector<std::string>& players, std::uint64_t next_id) {
    return fmt::format(R"({{"players": [{}], "next_id": {}, "adopted": false, "selected": null}})",
                       fmt::join(players, ", "), next_id);
}

// The line comes without its newline, which the caller appends. The title is not escaped. Artist
// and difficulty are fixed, so runs differ by start time, title and player alone.
std::string run_line(std::uint64_t started_ms, std::string_view title, std::uint64_t player_id) {
    return fmt::format(
        R"({{"started_ms":{},"title":"{}","artist":"Band","difficulty":"hard","player":{}}})",
        started_ms, title, player_id);
}

} // namespace

// Replaces the whole file. With the hub null, a sync has to be told its hub by argument.
void name_device(const fs::path& data, const std::string& name) {
    write_file(data / "sync" / "device.json",
               fmt::format("{{\n  \"device\": \"{}\",\n  \"hub\": null\n}}", name));
}

void add_song(const fs::path& data, const std::string& folder, const std::string& title) {
    std::string escaped;
    // Quote, backslash and newline are escaped so that the chart stays valid JSON: the title a"b
    // is written as a\"b, and a newline as a backslash and an n.
    for (const char c : title) {
        if (c == '\n') {
            escaped += "\\n";
        } else if (c == '"' || c == '\\') {
            escaped += '\\';
            escaped += c;
        } else {
            escaped += c;
        }
    }
    write_file(data / "songs" / "imported" / folder / "chart.json",
               fmt::format(R"({{"song": {{"title": "{}", "artist": "Band"}}}})", escaped));
}

// Id 5 has to agree across the roster, history, achievements, ratings and telemetry. The values
// are chosen to clash with bravo's: score 10 against 20 for the same chart, "first" reached at 10
// against 5, and the theme changed at 5 against 8.
void fill_alpha(const fs::path& data) {
    write_file(data / "players.json", roster({player(5, "Ann", 200)}, 6));
    write_file(data / "history.jsonl", run_line(10, "a", 5) + "\n");
    write_file(data / "scores.json", R"({"version": 3, "records": [{"title": "a", "artist":)"
                                     R"( "Band", "difficulty": "hard", "score": 10}]})");
    write_file(data / "achievements.json", R"({"5": {"at": {"first": 10}}})");
    write_file(data / "ratings.json", R"({"version": 1, "players": {"5": {"song:a": {"song":)"
                                      R"( {"value": 4, "at": 3}}}}})");
    write_file(data / "settings.json", R"({"theme": "dark", "changed_ms": {"theme": 5}})");
    auto store = open_store(data / "telemetry.db");
    add_session(store, {.uid = "here-1", .events = 3, .player_id = 5});
    // Bravo holds this uid too, there with six events and marked as ended.
    add_session(store, {.uid = "both", .events = 1, .player_id = 5});
    add_song(data, "Song A", "A");
}

// The player is alpha's under another id, an earlier creation time and a name that differs only in
// case, so equal ids cannot be what joins the two. The second achievement, the favorite, the run
// of "b" and Song B exist on this side only.
void fill_bravo(const fs::path& data) {
    write_file(data / "players.json", roster({player(9, "ann", 100)}, 10));
    write_file(data / "history.jsonl", run_line(20, "b", 9) + "\n");
    write_file(data / "scores.json", R"({"version": 3, "records": [{"title": "a", "artist":)"
                                     R"( "Band", "difficulty": "hard", "score": 20}]})");
    write_file(data / "achievements.json", R"({"9": {"at": {"first": 5, "second": 7}}})");
    write_file(data / "ratings.json", R"({"version": 1, "players": {"9": {"song:b":)"
                                      R"( {"favorite": {"value": 1, "at": 4}}}}})");
    write_file(data / "settings.json", R"({"theme": "light", "changed_ms": {"theme": 8}})");
    auto store = open_store(data / "telemetry.db");
    add_session(store, {.uid = "there-1", .events = 4, .ended = true, .player_id = 9});
    add_session(store, {.uid = "both", .events = 6, .ended = true, .player_id = 9});
    add_song(data, "Song B", "B");
}

Tree tree(const fs::path& root) {
    Tree out;
    // The directory iterator would throw on a missing root. An existing but empty root gives the
    // same empty map.
    if (!fs::exists(root)) {
        return out;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(entry.path(), root).string();
        // A database's companions come and go with every open, readers' too.
        if (rel.ends_with("-shm") || rel.ends_with("-wal")) {
            continue;
        }
        // Links are tested first because `is_directory` follows them: a link to a folder would
        // otherwise be recorded as a plain folder.
        if (entry.is_symlink()) {
            out[rel] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            // Recording folders makes an empty one that appears or vanishes count as a difference.
            out[rel] = "/";
        } else if (entry.path().string().ends_with(".db")) {
            out[rel] = tavelark::test::file_digest(entry.path());
        } else {
            out[rel] = tavelark::test::contents_or_digest(entry.path());
        }
    }
    return out;
}

// The parts come in a fixed order, with a placeholder for a missing roster or settings file, so
// the vectors of two devices can be compared element by element.
std::vector<std::string> symmetric_parts(const fs::path& data) {
    std::vector<std::string> parts;
    // Only the player list is taken; `next_id`, `adopted` and `selected` are left out of the
    // comparison.
    const auto players = read_json_file(data / "players.json", core::roster_size_limit);
    parts.push_back(players ? tavelark::sync::compact(*tavelark::sync::member(*players, "players"))
                            : "no players");
    // A multiset ignores the order of the lines but keeps duplicates, so a run held twice on one
    // device and once on the other still shows.
    std::multiset<std::string> lines;
    const std::string history = read_file(data / "history.jsonl");
    for (const auto line : core::split_lines(history)) {
        lines.insert(tavelark::sync::compact(*core::json::parse<core::json::Value>(line)));
    }
    parts.push_back(fmt::format("{}", fmt::join(lines, "\n")));
    // These stores are compared as raw text, so even a difference in spacing or key order counts.
    for (const char* store : {"scores.json", "achievements.json", "ratings.json"}) {
        parts.push_back(read_file(data / store));
    }
    const auto settings =
        read_json_file(data / "settings.json", tavelark::sync::settings::document_size_limit);
    parts.push_back(settings
                        ? tavelark::sync::compact(tavelark::sync::settings::shared_part(*settings))
                        : "no settings");
    std::string sessions;
    // A session without a player is written as player -1.
    for (const auto& [uid, seen] : tavelark::telemetry::test::seen_by_uid(data / "telemetry.db")) {
        sessions += fmt::format("{} complete {} events {} player {}\n", uid, seen.complete,
                                seen.events, seen.player_id.value_or(-1));
    }
    parts.push_back(sessions);
    return parts;
}

// A missing store is passed over, not reported. The checks are EXPECTs, so one broken store does
// not hide the next.
void expect_whole(const fs::path& data, bool history_lines) {
    for (const char* store : {"players.json", "scores.json", "achievements.json", "ratings.json",
                              "settings.json", "sync/device.json"}) {
        if (fs::exists(data / store)) {
            EXPECT_TRUE(read_json_file(data / store, tavelark::sync::snapshot_max_bytes)) << store;
        }
    }
    if (history_lines && fs::exists(data / "history.jsonl")) {
        const std::string history = read_file(data / "history.jsonl");
        for (const auto line : core::split_lines(history)) {
            EXPECT_TRUE(core::json::parse<core::json::Value>(line)) << line;
        }
    }
    if (fs::exists(data / "telemetry.db")) {
        EXPECT_EQ(tavelark::telemetry::test::integrity(data / "telemetry.db"), "ok");
        (void)tavelark::telemetry::test::seen_by_uid(data / "telemetry.db");
    }
}

// `dir` is declared first, and so built first, because the other paths hang off it. The hub is
// only a path here; just the working folder is created.
SyncWorld::SyncWorld(bool fake_pgrep)
    : shims(dir / "shims", fake_pgrep), work(dir / "work"), hub(dir / "hub") {
    fs::create_directories(work);
}

std::vector<std::string> SyncWorld::args(const fs::path& data,
                                         const std::vector<std::string>& extra) const {
    std::vector<std::string> all{"sync", "--data=" + data.string()};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
}

tavelark::test::ProcessResult SyncWorld::sync(const fs::path& data,
                                              const std::vector<std::string>& extra, ShimRun run) {
    // A tag equal to the default counts as unset and becomes r1, r2 and so on. `run` is a copy, so
    // the caller's value keeps its tag, and a run with its own tag uses up no number.
    if (run.tag == ShimRun{}.tag) {
        run.tag = fmt::format("r{}", ++runs_);
    }
    last_tag = run.tag;
    // The replacement program gets the same arguments and shims as the built one.
    if (!cli_program.empty()) {
        return tavelark::test::run_process(cli_program, args(data, extra),
                                           shims.options(run, work));
    }
    return tavelark::test::run_cli(args(data, extra), shims.options(run, work));
}

} // namespace tavelark::sync::test
