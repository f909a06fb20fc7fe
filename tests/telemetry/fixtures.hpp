#pragma once

// Stores, raw connections and log files made by the telemetry tests.

#include "core/sqlite/connection.hpp"
#include "support/process.hpp"
#include "telemetry/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::telemetry::test {

/// The store at `path`, opened read-write; a failure ends the test.
inline Store open_store(const std::filesystem::path& path) {
    auto store = Store::open(path);
    if (!store) {
        throw std::runtime_error("cannot open the store: " + store.error().message());
    }
    return std::move(*store);
}

/// A file made as another device's copy, declared otherwise than the
/// store (its columns untyped, its uid compared without regard to case),
/// opened as the sync opens such a copy; a failure ends the test.
inline Store open_copy(const std::filesystem::path& path) {
    auto store = Store::open(path, Origin::Foreign);
    if (!store) {
        throw std::runtime_error("cannot open the copy: " + store.error().message());
    }
    return std::move(*store);
}

/// A connection of the test's own, beside the store's, to look at the file
/// or to put in it what the store would never write.
inline core::sqlite::Connection raw(const std::filesystem::path& path) {
    auto connection =
        core::sqlite::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!connection) {
        throw std::runtime_error("cannot open " + path.string() + ": " +
                                 connection.error().message());
    }
    return std::move(*connection);
}

inline void exec(core::sqlite::Connection& connection, std::string_view sql) {
    const auto done = connection.execute(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
}

/// The first column of the first row as text (integers in decimal).
inline std::string query(core::sqlite::Connection& connection, std::string_view sql) {
    auto statement = connection.prepare(sql);
    if (!statement) {
        throw std::runtime_error(std::string(sql) + ": " + statement.error().message());
    }
    auto row = statement->step();
    if (!row || !*row) {
        throw std::runtime_error(std::string(sql) + ": no row");
    }
    if (auto text = statement->text(0)) {
        return *text;
    }
    if (auto n = statement->integer(0)) {
        return std::to_string(*n);
    }
    return "NULL";
}

inline std::string query(const std::filesystem::path& path, std::string_view sql) {
    auto connection = raw(path);
    return query(connection, sql);
}

/// A complete session header with every optional field set.
inline SessionRow full_row(std::string uid, std::uint64_t started_ms) {
    SessionRow row;
    row.uid = std::move(uid);
    row.started_ms = started_ms;
    row.title = "Song";
    row.artist = "Band";
    row.genre = "rock";
    row.chart_hash = "0123456789abcdef";
    row.song_id = "tl_000000000aaaaaaaaaaaaa";
    row.chart_file = "chart.v2.json";
    row.difficulty = 2;
    row.player_slot = 3;
    row.player_id = -77;
    row.provenance = {"1.4.0", 2, "gen 7", 5, 9, 11};
    row.telemetry_schema = 3;
    row.detail = Detail::Diagnostic;
    row.input_device = InputDevice::Guitar;
    row.input_offset_ms = -12.5F;
    row.video_offset_ms = 3.25F;
    row.mic_offset_ms = 0.0F;
    row.tap_mode = true;
    row.no_fail = false;
    row.practice = true;
    row.autopilot = false;
    row.notes_total = 640;
    return row;
}

/// A session header with only what is required.
inline SessionRow bare_row(std::string uid, std::uint64_t started_ms) {
    SessionRow row;
    row.uid = std::move(uid);
    row.started_ms = started_ms;
    row.title = "Song";
    row.artist = "Band";
    row.chart_hash = "0123456789abcdef";
    row.provenance.game_version = "1.4.0";
    return row;
}

/// The header line of an older log.
inline std::string header_line(std::uint64_t started_ms, std::uint64_t player = 1,
                               std::uint64_t notes_total = 4,
                               std::string_view difficulty = "hard") {
    return "{\"player\":" + std::to_string(player) +
           ",\"title\":\"Song\",\"artist\":\"Band\",\"difficulty\":\"" + std::string(difficulty) +
           "\",\"started_ms\":" + std::to_string(started_ms) +
           ",\"autopilot\":false,\"chart_hash\":\"0123456789abcdef\",\"schema\":1,"
           "\"generator\":\"game 1.2\",\"notes_total\":" +
           std::to_string(notes_total) + "}\n";
}

/// The "integrity_check" answer of the database at `path`.
inline std::string integrity(const std::filesystem::path& path) {
    return query(path, "PRAGMA integrity_check");
}

/// `tavelark-cli telemetry args…` with HOME in `dir`/home, run in `dir` and
/// killed after a minute (a hang shows as timeout's status 124).
inline ::tavelark::test::ProcessResult run_telemetry(const std::filesystem::path& dir,
                                                     std::vector<std::string> args) {
    std::filesystem::create_directories(dir / "home");
    ::tavelark::test::ProcessOptions options;
    options.env["HOME"] = (dir / "home").string();
    options.cwd = dir.string();
    args.insert(args.begin(), {"60", TAVELARK_CLI_PATH, "telemetry"});
    auto result = ::tavelark::test::run_process("/usr/bin/timeout", args, options);
    EXPECT_NE(result.status, 124) << "the command did not end";
    return result;
}

} // namespace tavelark::telemetry::test
