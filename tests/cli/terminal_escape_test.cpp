// Texts that come from outside the program (a song folder's name, a session
// title in the telemetry store, a player's name in the roster) reach the
// terminal with their control characters escaped, so that none of them can
// retitle or clear the terminal or forge a line; ordinary names print as
// they are.

#include "core/text.hpp"
#include "support/chart_fixtures.hpp"
#include "support/cli_env.hpp"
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

struct Name {
    const char* label;
    std::string raw;
    /// How the terminal is shown the name.
    std::string shown;
};

const std::vector<Name> names{
    {"clears the screen", "A\x1b[2JB", "A\\u{1b}[2JB"},
    {"retitles the terminal", "A\x1b]0;owned\x07", "A\\u{1b}]0;owned\\u{7}"},
    {"forges a line", "A\r\nok 0", "A\\r\\nok 0"},
    {"delete", "A\x7f", "A\\u{7f}"},
    {"eight-bit CSI",
     "A\xc2\x9b"
     "2J",
     "A\\u{9b}2J"},
    {"a stray byte",
     "A\x9b"
     "2J",
     "A\xef\xbf\xbd"
     "2J"},
    {"accents", "Sigur R\xc3\xb3s", "Sigur R\xc3\xb3s"},
    {"ideographs", "\xe6\x9d\xb1\xe4\xba\xac", "\xe6\x9d\xb1\xe4\xba\xac"},
};

// Whether `text` holds a byte that a terminal acts on: a C0 control other
// than the line feed, DEL, or the UTF-8 form of a C1 control.
bool has_raw_control(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x20 && byte != '\n') || byte == 0x7f) {
            return true;
        }
        if (byte == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) {
                return true;
            }
        }
        if (byte >= 0x80 && byte <= 0x9f &&
            (i == 0 || static_cast<unsigned char>(text[i - 1]) < 0x80)) {
            return true;
        }
    }
    return false;
}

bool holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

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
