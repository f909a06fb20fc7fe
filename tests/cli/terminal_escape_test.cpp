// Texts that come from outside the program (a song folder's name, a session
// title in the telemetry store, a player's name in the roster) reach the
// terminal with their control characters escaped, so that none of them can
// retitle or clear the terminal or forge a line; ordinary names print as
// they are.

#include "core/text.hpp"
#include "support/chart_fixtures.hpp"
#include "support/cli_env.hpp"
#include "support/hostile_text.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

namespace fs = std::filesystem;

using Name = HostileText;

const std::vector<Name>& names = hostile_texts();

TEST(TerminalEscape, FolderNamesInTheLibraryRunAreEscaped) {
    for (const Name& n : names) {
        SCOPED_TRACE(n.label);
        const TempDir dir;
        // A song document that does not read: the run names the folder and
        // counts it as failed.
        const fs::path folder = dir / "root" / ("song " + n.raw);
        write_chart(folder, ChartFixture{});
        write_file(folder / "song.json", "{");
        const CliOutcome r = run_in_process({"library", (dir / "root").string(), "--dry-run"});
        EXPECT_EQ(r.status, 1) << r.err; // the folder left as it is
        EXPECT_FALSE(has_raw_control(r.out + r.err)) << r.err;
        EXPECT_TRUE(holds(r.err, "song " + n.shown + ": song.json is not a readable")) << r.err;
    }
}

TEST(TerminalEscape, SessionTitlesInTheTelemetryListAreEscaped) {
    for (const Name& n : names) {
        SCOPED_TRACE(n.label);
        const TempDir dir;
        const fs::path store_path = dir / "t.db";
        {
            auto store = telemetry::Store::open(store_path);
            ASSERT_TRUE(store) << store.error().message();
            telemetry::SessionRow row;
            row.uid = "u-1";
            row.started_ms = 1000;
            row.title = n.raw;
            row.artist = "Band " + n.raw;
            row.chart_hash = "0123456789abcdef";
            row.provenance.game_version = "1.4.0";
            row.provenance.generator_version = "gen " + n.raw;
            row.difficulty = 1; // the generators table's own default
            const auto id = store->begin(row);
            ASSERT_TRUE(id) << id.error().message();
            telemetry::Event judged;
            judged.event_type = telemetry::EventType::NoteHit;
            judged.note_index = 0;
            judged.delta_us = 1500;
            const std::vector<telemetry::SequencedEvent> events{{1, judged}};
            ASSERT_TRUE(store->append(*id, events));
        }
        const CliOutcome r = run_in_process({"telemetry", "list", "--store", store_path.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(has_raw_control(r.out + r.err)) << r.out;
        EXPECT_TRUE(holds(r.out, "  u-1  " + n.shown + " \xe2\x80\x94 Band " + n.shown + " <"))
            << r.out;
        // The session's own report and the generators' table show them so too.
        const CliOutcome shown =
            run_in_process({"telemetry", "show", "1", "--store", store_path.string()});
        EXPECT_EQ(shown.status, 0) << shown.err;
        EXPECT_FALSE(has_raw_control(shown.out + shown.err)) << shown.out;
        EXPECT_TRUE(holds(shown.out, n.shown + " \xe2\x80\x94 Band " + n.shown + "  ("))
            << shown.out;
        EXPECT_TRUE(holds(shown.out, "generator gen " + n.shown + "  ")) << shown.out;
        const CliOutcome generators =
            run_in_process({"telemetry", "generators", "--store", store_path.string()});
        EXPECT_EQ(generators.status, 0) << generators.err;
        EXPECT_FALSE(has_raw_control(generators.out + generators.err)) << generators.out;
        EXPECT_TRUE(holds(generators.out, "gen " + n.shown)) << generators.out;
    }
}

TEST(TerminalEscape, PlayerNamesFromTheRosterAreEscaped) {
    for (const Name& n : names) {
        SCOPED_TRACE(n.label);
        if (!core::is_valid_utf8(n.raw)) {
            continue; // a roster is JSON text, which never holds such a byte
        }
        const TempDir home;
        World world;
        world.data_dir = data_dir_under(home.path());
        // The roster is JSON: the raw name goes in through its escapes.
        std::string json_name;
        for (const char c : n.raw) {
            const auto byte = static_cast<unsigned char>(c);
            json_name += byte < 0x20 ? fmt::format("\\u{:04x}", byte) : std::string(1, c);
        }
        write_file(*world.data_dir / "players.json",
                   R"({"players":[{"id":7,"name":")" + json_name +
                       R"(","created_ms":0,"colour":0}],"selected":7,"next_id":8})");
        for (const std::string command : {"players", "stats", "awards"}) {
            SCOPED_TRACE(command);
            const CliOutcome r = run_in_process({command}, world);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_FALSE(has_raw_control(r.out + r.err)) << r.out;
            EXPECT_TRUE(holds(r.out, n.shown)) << r.out;
        }
    }
}

} // namespace
} // namespace tavelark::test
