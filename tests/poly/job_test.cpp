// The folder job: its display names, its evidence line, and on the real
// Basic Pitch network (copied into a store made by the test; skipped where
// it is absent) the order of what it reports and a cancel before the start.

#include "poly/job.hpp"

#include "audio/wav.hpp"
#include "chart/poly.hpp"
#include "core/text.hpp"
#include "ml/registry.hpp"
#include "support/chart_fixtures.hpp"
#include "support/shared_models.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

namespace tavelark::poly {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Trailing slashes and `.` components are passed over to find the name. A path that ends in `..`,
// or has no name at all, comes back unchanged: `a/..` stays `a/..` and is not shortened to `..`.
TEST(PolyLabelRule, IsTheLastPlainComponentOrTheWholePath) {
    struct Case {
        std::string path;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"a", "a"},
        {"a/", "a"},
        {"a/.", "a"},
        {"./a", "a"},
        {"x/y/a", "a"},
        {"/m/a//", "a"},
        {"a/./", "a"},
        {".", "."},
        {"..", ".."},
        {"a/..", "a/.."},
        {"/", "/"},
        {"", ""},
        {"./", "./"},
        {"a/../", "a/../"},
        {"song.poly.json", "song.poly.json"},
        {"x/\xff.json", "x/\xff.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string got = core::path_label(c.path, label_rule);
        // The row with the byte 0xff is held against the replacement character U+FFFD, written
        // here as its three UTF-8 bytes, since its label cannot equal the raw path's last
        // component. The `x/` in front is still dropped.
        if (c.path.find('\xff') != std::string::npos) {
            EXPECT_EQ(got, "\xef\xbf\xbd.json") << "invalid UTF-8 is replaced";
        } else {
            EXPECT_EQ(got, c.want);
        }
    }
}

TEST(PolyEvidenceLine, CountsTheActiveExpertChartsEventsWithAChordStruck) {
    // A C major triad at 1 s, a lone note at 2 s, nothing at 3 s.
    chart::PolyFile heard;
    // The triad's notes start 10 ms apart, so they must be grouped into one chord although no two
    // share a start time.
    heard.notes = {
        {1.0, 1.5, 60, 0.8F}, {1.01, 1.5, 64, 0.7F}, {1.02, 1.5, 67, 0.7F}, {2.0, 2.5, 62, 0.9F}};
    const auto chart_with = [](const std::string& difficulty,
                               const std::vector<test::ChartNote>& notes) {
        return test::chart_json({.charts = {{.difficulty = difficulty, .notes = notes}}});
    };
    // The notes at 1 and 1.003 s are on different lanes and count as one event, which leaves three
    // events: 1, 2 and 3 s. Only the first has the triad under it; the lone note heard at 2 s is
    // no chord. That gives 1 of 3, or 33 %.
    const std::vector<test::ChartNote> three = {{1, 0}, {1.003, 2}, {2, 1}, {3, 0}};
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::string want;
    };
    // An Expert chart with no notes still gets a line, with 0 % in place of a division by zero.
    // Without a readable Expert chart the line is empty and no error is raised. In the second case
    // `chart.json` would give 1 of 3, so 1 of 1 shows that the version named in
    // `chart-active.json` was read.
    const std::vector<Case> cases = {
        {"one of three events (a chord of two lanes is one event)",
         {{"chart.json", chart_with("expert", three)}},
         "; chord evidence at 1 of 3 Expert events (33 %)"},
        {"the active version is read",
         {{"chart.json", chart_with("expert", three)},
          {"chart.v2.json", chart_with("expert", {{1, 0}})},
          {"chart-active.json", R"({"active": "chart.v2.json"})"}},
         "; chord evidence at 1 of 1 Expert events (100 %)"},
        {"an Expert chart without notes",
         {{"chart.json", chart_with("expert", {})}},
         "; chord evidence at 0 of 0 Expert events (0 %)"},
        {"no Expert chart", {{"chart.json", chart_with("hard", three)}}, ""},
        {"no chart", {{"song.wav", "x"}}, ""},
        {"a chart that is not one", {{"chart.json", "{"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const auto& [name, text] : c.files) {
            write_file(dir / name, text);
        }
        EXPECT_EQ(evidence_line(dir.path(), heard), c.want);
    }
    EXPECT_EQ(evidence_line("/nonexistent/folder", heard), "");
}

// A song folder with a one-second sine as song.wav and a chart naming it,
// and a store holding the real network; none where the network is absent.
struct Folder {
    // Must stay the first member: `song` and `store` are initialised from it, and members are
    // initialised in the order they are declared.
    TempDir dir;
    fs::path song = dir / "song";
    ml::ModelStore store{dir / "models"};
    const ml::ModelSpec& spec = ml::production_registry().basic_pitch;

    // Returns false before anything is written when the network is absent, and the tests then
    // skip. Call it once per Folder, since `copy_file` fails if the model is already in the store.
    bool make() {
        const auto file = test::basic_pitch_file();
        if (!file) {
            return false;
        }
        // `copy_file` does not create missing folders, so the model's parent has to exist first.
        fs::create_directories(store.model_path(spec).parent_path());
        fs::copy_file(*file, store.model_path(spec));
        // 44100 mono samples at 44100 Hz are one second; 262 Hz is close to middle C.
        std::vector<float> samples(44100);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            samples[i] = static_cast<float>(
                0.3 * std::sin(2.0 * std::numbers::pi * 262.0 * static_cast<double>(i) / 44100.0));
        }
        const auto wav = audio::wav_bytes16(samples, 1, 44100);
        write_file(song / "song.wav", std::string(wav.begin(), wav.end()));
        test::write_chart(song, {.charts = {{.notes = {{0.5, 0}}}}});
        return true;
    }
};

// A clock that moves on 1.5 s at every reading.
core::MonotonicClock stepping_clock() {
    // The count is held inside the returned clock, so a new clock starts afresh: its first reading
    // is 1.5 s, its second 3 s.
    return [now = std::chrono::nanoseconds{0}]() mutable {
        now += std::chrono::milliseconds(1500);
        return now;
    };
}

// The events' kinds in order, a run of `Transcribing` reports counted as one.
std::vector<std::size_t> stages(const std::vector<Progress>& events) {
    std::vector<std::size_t> kinds;
    for (const Progress& p : events) {
        // Only `Transcribing` may repeat without leaving a trace, because the number of its
        // reports depends on the number of windows. Any other stage reported twice in a row stays
        // in the list twice and fails the comparison.
        if (kinds.empty() || kinds.back() != p.event.index() ||
            !std::holds_alternative<job_progress::Transcribing>(p.event)) {
            kinds.push_back(p.event.index());
        }
    }
    return kinds;
}

// Takes the index from a default-made event, so the expected order does not depend on where the
// kinds stand in the variant.
template <class T> std::size_t kind_of() {
    return Progress{T{}}.event.index();
}

TEST(TranscribeFolders, ReportsEachStageInOrderThenSkipsAFolderThatHasItsSideFile) {
    Folder f;
    if (!f.make()) {
        GTEST_SKIP() << "the Basic Pitch network is not beside the project";
    }
    const std::atomic<bool> never{false};
    std::vector<Progress> heard;
    const auto listen = [&heard](const Progress& p) { heard.push_back(p); };
    // `force` is off, so the second run below can find the side file of the first and skip the
    // folder.
    const JobOptions options{.all = false, .mix = true, .force = false, .temp_base = f.dir.path()};
    const auto first =
        transcribe_folders(f.song, options, f.spec, f.store, listen, never, stepping_clock());
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->folders, 1U);
    EXPECT_EQ(first->failed, 0U);
    EXPECT_EQ(stages(heard), (std::vector<std::size_t>{kind_of<job_progress::Folder>(),
                                                       kind_of<job_progress::Decoding>(),
                                                       kind_of<job_progress::Transcribing>(),
                                                       kind_of<job_progress::Writing>(),
                                                       kind_of<job_progress::Written>()}));
    // Index 2 is the first `Transcribing` report, after `Folder` and `Decoding`.
    const auto& windows = std::get<job_progress::Transcribing>(heard[2].event);
    EXPECT_EQ(windows.done, 0U) << "the network's first report opens its stage";
    // `Writing` and `Written` close the list, so the third event from the end is the last
    // `Transcribing` report.
    const auto& last = std::get<job_progress::Transcribing>(heard[heard.size() - 3].event);
    EXPECT_EQ(last.done, last.total);
    const auto& written = std::get<job_progress::Written>(heard.back().event);
    EXPECT_EQ(written.folder, f.song);
    EXPECT_EQ(written.source, "mix");
    // The start reads 1.5 s and the end 3 s. A further reading between the two would make this 3
    // s, so the clock may be read just twice for the folder. The line below shows the 1.5 s
    // rounded to 2 s.
    EXPECT_EQ(written.elapsed_s, 1.5) << "one step of the clock from start to end";
    EXPECT_EQ(written.line(),
              fmt::format("song: {} notes from the mix in 2 s \u2192 `song.poly.json`{}",
                          written.notes, written.evidence));
    EXPECT_TRUE(fs::is_regular_file(f.song / "song.poly.json"));

    heard.clear();
    const auto again =
        transcribe_folders(f.song, options, f.spec, f.store, listen, never, stepping_clock());
    ASSERT_TRUE(again);
    // A skipped folder still counts among the folders seen, and it is announced before it is
    // skipped.
    EXPECT_EQ(again->folders, 1U);
    ASSERT_EQ(heard.size(), 2U);
    EXPECT_EQ(heard[0], (Progress{job_progress::Folder{f.song}}));
    const auto& skipped = std::get<job_progress::Skipped>(heard[1].event);
    EXPECT_EQ(skipped.line(), "song: already has `song.poly.json`");
}

TEST(TranscribeFolders, CancelledBeforeTheStartHearsNothingAndWritesNothing) {
    Folder f;
    if (!f.make()) {
        GTEST_SKIP() << "the Basic Pitch network is not beside the project";
    }
    const std::atomic<bool> cancelled{true};
    std::vector<Progress> heard;
    // `force` is on, so an existing side file could not be the reason that nothing is done; the
    // flag alone has to stop the job.
    const JobOptions options{.all = false, .mix = true, .force = true, .temp_base = f.dir.path()};
    const auto outcome = transcribe_folders(
        f.song, options, f.spec, f.store, [&heard](const Progress& p) { heard.push_back(p); },
        cancelled, stepping_clock());
    ASSERT_FALSE(outcome);
    // A cancel is returned as an error of its own kind and not as an outcome with a failed folder.
    // Not even the `Folder` event may come before it.
    EXPECT_EQ(outcome.error().kind, JobError::Kind::Cancelled);
    EXPECT_EQ(outcome.error().message(), "transcription cancelled");
    EXPECT_TRUE(heard.empty());
    EXPECT_FALSE(fs::exists(f.song / "song.poly.json"));
}

} // namespace
} // namespace tavelark::poly
