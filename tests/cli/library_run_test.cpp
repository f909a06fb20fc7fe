#include "audio/decode.hpp"
#include "audio/features.hpp"
#include "audio/loudness.hpp"
#include "audio/wav.hpp"
#include "chart/schema.hpp"
#include "core/hash.hpp"
#include "library/doc.hpp"
#include "library/id.hpp"
#include "support/audio_fixtures.hpp"
#include "support/chart_fixtures.hpp"
#include "support/cli_env.hpp"
#include "support/process.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"
#include "support/write_kill.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tavelark::cli {
namespace {

namespace fs = std::filesystem;
namespace lib = tavelark::library;
using lib::SongDoc;
using test::ProcessOptions;
using test::ProcessResult;
using test::read_file;
using test::running_song_helper;
using test::TempDir;
using test::wait_for_end;
using test::write_file;

constexpr std::string_view dry_suffix = "  (dry run — nothing written)";

// Milliseconds since the Unix epoch, now.
std::uint64_t wall_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Sets the modification time of `path` itself (a link is not followed).
void set_mtime_ms(const fs::path& path, std::int64_t ms) {
    const std::int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    const timespec at{static_cast<time_t>(seconds),
                      static_cast<long>((ms - seconds * 1000) * 1000000)};
    const timespec times[2] = {at, at};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
        << path << ": " << std::strerror(errno);
}

void write_wav(const fs::path& path, const std::vector<float>& samples, std::uint32_t rate) {
    const auto bytes = audio::wav_bytes16(samples, 1, rate);
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

// A chart of one medium difficulty: notes at 0.25 and 0.5 s (the second
// sustained) and a chord at 0.75 s. `song_extra` goes into the song block
// (each member with a leading comma), `top_extra` at the top level.
std::string chart_text(std::string_view title, std::string_view audio,
                       std::string_view song_extra = "", std::string_view top_extra = "",
                       int bpm = 120) {
    return test::chart_json(
        {.title = std::string(title),
         .artist = "Band",
         .audio = std::string(audio),
         .bpm = bpm,
         .song_extra = std::string(song_extra),
         .charts =
             {{.difficulty = "medium",
               .notes = {{0.25, 0}, {.time = 0.5, .lane = 1, .len = 0.25}, {0.75, 2}, {0.75, 3}}}},
         .extra = std::string(top_extra)});
}

// Every file and folder under `root` (links not followed) with its bytes
// (for files) and its modification time in nanoseconds.
std::map<std::string, std::pair<std::string, std::int64_t>> snapshot(const fs::path& root) {
    std::map<std::string, std::pair<std::string, std::int64_t>> all;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat info {};
        EXPECT_EQ(::lstat(entry.path().c_str(), &info), 0);
        const std::int64_t ns =
            std::int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
        const bool plain = S_ISREG(info.st_mode);
        all[entry.path().string()] = {plain ? read_file(entry.path()) : std::string(), ns};
    }
    return all;
}

std::string summary(std::size_t folders, std::size_t created, std::size_t updated,
                    std::size_t current, std::size_t skipped, bool dry = false) {
    return fmt::format("{} song folder(s): {} created, {} updated, {} already current, {} "
                       "skipped{}\n",
                       folders, created, updated, current, skipped, dry ? dry_suffix : "");
}

class LibraryRun : public ::testing::Test {
protected:
    ProcessOptions options() const {
        ProcessOptions o;
        o.cwd = dir.path().string();
        o.env["HOME"] = (dir / "home").string();
        // A run that waits on a FIFO or reads a device without end is cut
        // short and shows as timed out.
        o.deadline_s = 120;
        return o;
    }
    ProcessResult library(std::vector<std::string> args) {
        args.insert(args.begin(), "library");
        ProcessResult result = test::run_cli(args, options());
        EXPECT_FALSE(result.timed_out) << "the run did not end";
        return result;
    }
    fs::path folder(const std::string& name) const { return dir / "root" / name; }
    // A song folder with a 440 Hz tone of one second as `song.wav` and a
    // valid chart naming it.
    fs::path song(const std::string& name, std::string_view title, double hz = 440.0) {
        const fs::path f = folder(name);
        fs::create_directories(f);
        write_wav(f / "song.wav", test::synth::sine(hz, 1.0, 44100), 44100);
        write_file(f / "chart.json", chart_text(title, "song.wav"));
        return f;
    }
    std::optional<SongDoc> document(const std::string& name) const {
        const fs::path path = folder(name) / "song.json";
        if (!fs::exists(path)) {
            return std::nullopt;
        }
        auto doc = lib::parse_document(read_file(path));
        EXPECT_TRUE(doc) << path << ": " << doc.error().message();
        return doc ? std::optional(std::move(*doc)) : std::nullopt;
    }

    TempDir dir;
};

// The song folder of every kind the run meets, and a file that is none.
class LibraryOfFolders : public LibraryRun {
protected:
    static constexpr std::int64_t old_ms = 1'600'000'000'123;

    void SetUp() override {
        const fs::path a = song("a-song", "First");
        write_file(
            a / "chart.json",
            chart_text(
                "First", "song.wav",
                R"(,"duration_s":1,"preview_start_s":0.25,"genre":"Rock;rock/Pop,,")",
                R"(,"provenance":{"parent_hash":"00000000000000aa","designer":"d 1","created_ms":1234})"));
        write_file(a / "song.lrc", "[00:00.10]one\n[00:00.60]two\n");
        const auto measured =
            test::run_cli({"loudness", "root/a-song/song.wav", "--write"}, options());
        ASSERT_EQ(measured.status, 0) << measured.err;
        for (const auto& entry : fs::directory_iterator(a)) {
            set_mtime_ms(entry.path(), old_ms + (entry.path().filename() == "song.wav" ? 5 : 0));
        }

        const fs::path b = folder("b-other");
        fs::create_directories(b);
        write_wav(b / "b.wav", test::synth::sine(220.0, 1.0, 22050), 22050);
        write_file(b / "other.json", chart_text("Second", "b.wav"));

        const fs::path c = folder("c-two");
        fs::create_directories(c);
        write_file(c / "a.json", chart_text("A", "song.wav"));
        write_file(c / "b.json", chart_text("B", "song.wav"));

        fs::create_directories(folder("d-empty"));

        const fs::path e = song("e-version", "Plain");
        write_file(e / "chart.v2.json", chart_text("Second Version", "song.wav"));
        write_file(e / "chart-active.json", R"({"active": "chart.v2.json"})");

        write_file(dir / "root" / "loose.txt", "not a folder");
    }
};

TEST_F(LibraryOfFolders, BuildsEachDocumentFromWhatItsFolderHolds) {
    const std::uint64_t before = wall_ms();
    const auto first = library({"root"});
    const std::uint64_t after = wall_ms();
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, summary(5, 3, 0, 0, 2));
    EXPECT_EQ(first.err, "");
    EXPECT_FALSE(fs::exists(folder("c-two") / "song.json"));
    EXPECT_FALSE(fs::exists(folder("d-empty") / "song.json"));

    const auto a = document("a-song");
    ASSERT_TRUE(a);
    const std::string wav = read_file(folder("a-song") / "song.wav");
    const auto chart = chart::ChartFile::from_json(read_file(folder("a-song") / "chart.json"));
    ASSERT_TRUE(chart);
    const auto report = audio::read_report(folder("a-song") / "song.wav");
    ASSERT_TRUE(report);

    EXPECT_EQ(a->identity.title.value, "First");
    EXPECT_EQ(a->identity.title.source, lib::MetaSource::Inferred);
    EXPECT_EQ(a->identity.artists, std::vector<std::string>{"Band"});
    ASSERT_EQ(a->descriptive.genres.size(), 2U);
    EXPECT_EQ(a->descriptive.genres[0].value, "Rock");
    EXPECT_EQ(a->descriptive.genres[1].value, "Pop");
    EXPECT_EQ(a->musical.bpm->value, 120.0);
    EXPECT_EQ(a->musical.duration_s, 1.0);
    EXPECT_EQ(a->musical.preview_start_s, 0.25);
    EXPECT_EQ(a->musical.sounding_s, report->measurement.sounding_s);

    EXPECT_EQ(a->file.filename, "song.wav");
    EXPECT_EQ(a->file.codec, "wav");
    EXPECT_EQ(a->file.content_hash,
              fmt::format("fnv1a64:{:016x}:{}", core::fnv1a64(wav), wav.size()));
    EXPECT_EQ(a->file.size_bytes, wav.size());
    EXPECT_EQ(a->file.sample_rate, 44100U);
    EXPECT_EQ(a->file.channels, 1U);
    EXPECT_EQ(a->file.lossy, false);
    EXPECT_EQ(a->file.bitrate_kbps, report->quality.bitrate_kbps);

    const auto decoded = audio::decode_file(folder("a-song") / "song.wav");
    ASSERT_TRUE(decoded);
    const auto measured = audio::features::measure(decoded->samples, decoded->sample_rate);
    ASSERT_TRUE(measured && a->features);
    EXPECT_EQ(a->features->energy, measured->energy);
    EXPECT_EQ(a->features->mid_energy, measured->mid_energy);
    EXPECT_GT(*a->features->mid_energy, 0.9F);
    EXPECT_EQ(a->features->spectral_centroid_hz, measured->spectral_centroid_hz);
    EXPECT_EQ(a->features->beat_strength, measured->beat_strength);
    EXPECT_EQ(a->features->loudness_lufs, static_cast<float>(*report->measurement.integrated_lufs));

    ASSERT_TRUE(a->lyrics);
    EXPECT_TRUE(a->lyrics->has_lyrics);
    EXPECT_EQ(a->lyrics->synced, true);
    EXPECT_EQ(a->lyrics->aligned, false);
    EXPECT_EQ(a->lyrics->line_count, 2U);
    EXPECT_EQ(a->lyrics->word_count, 0U);

    EXPECT_EQ(a->gameplay.chart_hash, chart::chart_hash(*chart));
    EXPECT_EQ(a->gameplay.chart_file, "chart.json");
    EXPECT_EQ(a->gameplay.chart_version, 1U);
    EXPECT_EQ(a->gameplay.chart_format, 1U);
    EXPECT_EQ(a->gameplay.generator_version, "d 1");
    ASSERT_EQ(a->gameplay.charts.size(), 1U);
    ASSERT_EQ(a->gameplay.charts[0].difficulties.size(), 1U);
    // Events at 0.25, 0.5 (sustained) and 0.75 (a chord), all within one
    // second, over a second of song.
    EXPECT_EQ(a->gameplay.charts[0].difficulties[0].second, (lib::ChartStats{3, 1, 1, 3.0F, 3.0F}));

    EXPECT_EQ(a->lifecycle.imported_at, static_cast<std::uint64_t>(old_ms));
    EXPECT_GE(a->lifecycle.updated_at, before);
    EXPECT_LE(a->lifecycle.updated_at, after);
    EXPECT_EQ(a->lifecycle.chart_generated_at, 1234U);
    ASSERT_EQ(a->analysis.size(), 1U);
    EXPECT_EQ(a->analysis[0].analyzed_at, a->lifecycle.updated_at);

    const auto b = document("b-other");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->gameplay.chart_file, "other.json");
    EXPECT_EQ(b->identity.title.value, "Second");
    EXPECT_EQ(b->file.filename, "b.wav");
    EXPECT_FALSE(b->file.size_bytes); // no loudness side file
    EXPECT_TRUE(b->file.content_hash);

    const auto e = document("e-version");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->gameplay.chart_file, "chart.v2.json");
    EXPECT_EQ(e->gameplay.chart_version, 2U);
    EXPECT_EQ(e->identity.title.value, "Second Version");

    // One clock reading: every id of the run carries the run's stamp.
    const std::string stamp =
        lib::SongId::from_parts(a->lifecycle.updated_at, 0).text().substr(0, 12);
    for (const SongDoc* doc : {&*a, &*b, &*e}) {
        EXPECT_EQ(doc->identity.song_id.substr(0, 12), stamp);
        EXPECT_EQ(doc->identity.song_id.size(), 25U);
    }
    EXPECT_NE(a->identity.song_id, b->identity.song_id);
}

TEST_F(LibraryOfFolders, ASecondRunWritesNothing) {
    ASSERT_EQ(library({"root"}).out, summary(5, 3, 0, 0, 2));
    const auto before = snapshot(dir / "root");
    for (const bool dry : {false, true}) {
        SCOPED_TRACE(dry ? "dry run" : "run");
        const auto again = dry ? library({"root", "--dry-run"}) : library({"root"});
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.out, summary(5, 0, 0, 3, 2, dry));
        EXPECT_EQ(snapshot(dir / "root"), before);
    }
}

TEST_F(LibraryOfFolders, ADryRunReportsTheCountsOfARealRunAndWritesNothing) {
    const auto before = snapshot(dir / "root");
    const auto dry = library({"root", "--dry-run"});
    EXPECT_EQ(dry.status, 0);
    EXPECT_EQ(dry.out, summary(5, 3, 0, 0, 2, true));
    EXPECT_TRUE(dry.out.ends_with("  (dry run \xe2\x80\x94 nothing written)\n"));
    EXPECT_EQ(snapshot(dir / "root"), before);
    EXPECT_EQ(library({"root"}).out, summary(5, 3, 0, 0, 2));
}

TEST_F(LibraryOfFolders, AChartNewerThanItsDocumentRewritesItOnce) {
    ASSERT_EQ(library({"root"}).status, 0);
    const auto was = document("a-song");
    ASSERT_TRUE(was);
    set_mtime_ms(folder("a-song") / "chart.json",
                 static_cast<std::int64_t>(was->lifecycle.updated_at) + 1);
    const auto touched = library({"root"});
    EXPECT_EQ(touched.out, summary(5, 0, 1, 2, 2));
    auto now = document("a-song");
    ASSERT_TRUE(now);
    EXPECT_GT(now->lifecycle.updated_at, was->lifecycle.updated_at);
    now->lifecycle.updated_at = was->lifecycle.updated_at;
    EXPECT_EQ(*now, *was); // only the stamp moved
    EXPECT_EQ(library({"root"}).out, summary(5, 0, 0, 3, 2));
}

TEST_F(LibraryOfFolders, AChartWithErrorsForcesNothingAndKeepsTheChartFields) {
    ASSERT_EQ(library({"root"}).status, 0);
    const auto was = document("a-song");
    ASSERT_TRUE(was);
    // The same song with an impossible tempo, another title and another
    // recording: only what the audio says may move.
    write_file(folder("a-song") / "chart.json", chart_text("Changed", "song.wav", "", "", 0));
    write_wav(folder("a-song") / "song.wav", test::synth::sine(660.0, 1.0, 44100), 44100);
    set_mtime_ms(folder("a-song") / "chart.json",
                 static_cast<std::int64_t>(was->lifecycle.updated_at) + 1);
    EXPECT_EQ(library({"root"}).out, summary(5, 0, 1, 2, 2));
    const auto now = document("a-song");
    ASSERT_TRUE(now);
    EXPECT_EQ(now->identity, was->identity);
    EXPECT_EQ(now->gameplay, was->gameplay);
    EXPECT_EQ(now->musical.bpm, was->musical.bpm);
    EXPECT_NE(now->file.content_hash, was->file.content_hash);
    EXPECT_NE(now->features, was->features);

    // Once the audio facts are in, the newer invalid chart asks for nothing.
    set_mtime_ms(folder("a-song") / "chart.json",
                 static_cast<std::int64_t>(now->lifecycle.updated_at) + 1);
    EXPECT_EQ(library({"root"}).out, summary(5, 0, 0, 3, 2));
}

TEST_F(LibraryRun, AFolderWithNothingUsableCountsAsCreatedAndWritesNothing) {
    // Validation errors (no tempo) and an audio file that is not there, whose
    // name has no extension: the new document is the empty one.
    fs::create_directories(folder("x"));
    write_file(folder("x") / "chart.json", chart_text("T", "missing", "", "", 0));
    const auto first = library({"root"});
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, summary(1, 1, 0, 0, 0));
    EXPECT_FALSE(fs::exists(folder("x") / "song.json"));
    EXPECT_FALSE(fs::exists(folder("x") / "song.json.tmp"));
}

TEST_F(LibraryRun, AnEmptyOrMissingRoot) {
    fs::create_directories(dir / "root");
    const auto empty = library({"root"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, summary(0, 0, 0, 0, 0));
    const auto missing = library({"/nonexist"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "cannot read /nonexist\n");
}

TEST_F(LibraryRun, AnUnreadableSongJsonIsLeftAsItIs) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        std::function<void(const fs::path&)> check;
    };
    const std::string bad_bytes = "{\"schema_version\": 1,\xff\xfe";
    const std::string bom = "\xef\xbb\xbf{}";
    const auto is_text = [](std::string want) {
        return [want](const fs::path& p) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
            EXPECT_EQ(read_file(p), want);
        };
    };
    const std::vector<Case> cases = {
        {"bad bytes", [&](const fs::path& p) { write_file(p, bad_bytes); }, is_text(bad_bytes)},
        {"a byte-order mark", [&](const fs::path& p) { write_file(p, bom); }, is_text(bom)},
        {"a typo", [&](const fs::path& p) { write_file(p, R"({"schema_version": 1,})"); },
         is_text(R"({"schema_version": 1,})")},
        {"a folder", [](const fs::path& p) { write_file(p / "inside", "kept"); },
         [](const fs::path& p) { EXPECT_EQ(read_file(p / "inside"), "kept"); }},
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         [](const fs::path& p) { EXPECT_TRUE(fs::is_fifo(fs::symlink_status(p))); }},
        {"a dangling link", [](const fs::path& p) { fs::create_symlink("nowhere.json", p); },
         [](const fs::path& p) { EXPECT_EQ(fs::read_symlink(p), "nowhere.json"); }},
    };
    for (const Case& c : cases) {
        for (const bool dry : {false, true}) {
            SCOPED_TRACE(fmt::format("{}{}", c.name, dry ? ", dry run" : ""));
            fs::remove_all(dir / "root");
            const fs::path f = song("s", "Song");
            c.plant(f / "song.json");
            // A folder skipped before its document is read says nothing,
            // whatever its song.json.
            fs::create_directories(folder("t-no-chart"));
            c.plant(folder("t-no-chart") / "song.json");
            const auto before = snapshot(dir / "root");
            const auto run = dry ? library({"root", "--dry-run"}) : library({"root"});
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, summary(2, 0, 0, 0, 2, dry));
            EXPECT_EQ(run.err,
                      "root/s: song.json is not a readable song document; left as it is\n");
            c.check(f / "song.json");
            EXPECT_EQ(snapshot(dir / "root"), before);
        }
    }
}

TEST_F(LibraryRun, AFailedSaveIsReportedAndEndsWithStatusOne) {
    song("a", "A");
    song("b", "B");
    write_file(folder("a") / "song.json.tmp" / "inside", "x");
    const auto run = library({"root"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, summary(2, 1, 0, 1, 0));
    EXPECT_TRUE(run.err.starts_with("root/a: ")) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
    EXPECT_FALSE(fs::exists(folder("a") / "song.json"));
    EXPECT_TRUE(document("b"));
}

TEST_F(LibraryRun, TheAudioMustBeARegularFileInsideTheFolder) {
    // Beside the root and in a folder outside it: a song and the side
    // files the run must not read.
    for (const fs::path& place : {dir / "root", dir / "outside"}) {
        write_wav(place / "x.wav", test::synth::sine(440.0, 1.0, 44100), 44100);
        write_file(place / "x.lrc", "[00:01]outside\n");
        write_file(place / "x.words.json", "{}");
    }
    struct Case {
        const char* folder;
        const char* audio;
        std::function<void(const fs::path&)> make;
        const char* filename;
        // Validation refuses some of these texts itself: the chart then
        // gives nothing, and a document with nothing to say is not written.
        bool chart_valid;
        bool written;
        // The chart's own LRC lies in every folder: it counts beside audio
        // that is inside the folder, whatever that audio is, and not at all
        // when the text leads out of the folder.
        bool lyrics;
    };
    const std::vector<Case> cases = {
        {"up", "../x.wav", [](const fs::path&) {}, "x.wav", false, true, false},
        {"device", "/dev/zero", [](const fs::path&) {}, "zero", false, false, false},
        {"outside-link", "sub/x.wav",
         [&](const fs::path& f) { fs::create_directory_symlink(dir / "outside", f / "sub"); },
         "x.wav", true, true, false},
        {"link", "zero.wav",
         [](const fs::path& f) { fs::create_symlink("/dev/zero", f / "zero.wav"); }, "zero.wav",
         true, true, true},
        {"fifo", "fifo.wav",
         [](const fs::path& f) { ASSERT_EQ(::mkfifo((f / "fifo.wav").c_str(), 0600), 0); },
         "fifo.wav", true, true, true},
    };
    for (const Case& c : cases) {
        const fs::path f = folder(c.folder);
        fs::create_directories(f);
        write_file(f / "chart.json", chart_text(c.folder, c.audio));
        write_file(f / "chart.lrc", "[00:01]inside\n");
        c.make(f);
    }
    // A FIFO as the only chart: the folder is skipped.
    fs::create_directories(folder("fifo-chart"));
    ASSERT_EQ(::mkfifo((folder("fifo-chart") / "chart.json").c_str(), 0600), 0);
    // A FIFO as the loudness side file of a real song: no loudness facts.
    const fs::path side = song("fifo-loudness", "Real");
    ASSERT_EQ(::mkfifo(audio::sidecar_path(side / "song.wav").c_str(), 0600), 0);

    const auto run = library({"root"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, summary(7, 6, 0, 0, 1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const auto doc = document(c.folder);
        if (!c.written) {
            EXPECT_FALSE(doc);
            continue;
        }
        ASSERT_TRUE(doc);
        EXPECT_EQ(doc->identity.title.value, c.chart_valid ? c.folder : "");
        EXPECT_EQ(doc->gameplay.chart_hash.has_value(), c.chart_valid);
        EXPECT_EQ(doc->file.filename, c.filename);
        EXPECT_FALSE(doc->file.content_hash);
        EXPECT_FALSE(doc->file.size_bytes);
        EXPECT_FALSE(doc->file.sample_rate);
        EXPECT_FALSE(doc->features);
        EXPECT_TRUE(doc->analysis.empty());
        if (c.lyrics) {
            ASSERT_TRUE(doc->lyrics);
            EXPECT_TRUE(doc->lyrics->has_lyrics);
            EXPECT_EQ(doc->lyrics->line_count, 1U);
        } else {
            EXPECT_FALSE(doc->lyrics);
        }
    }
    const auto real = document("fifo-loudness");
    ASSERT_TRUE(real);
    EXPECT_TRUE(real->file.content_hash);
    ASSERT_TRUE(real->features);
    EXPECT_TRUE(real->features->energy);
    EXPECT_FALSE(real->features->loudness_lufs);
    EXPECT_FALSE(real->file.size_bytes);
    EXPECT_FALSE(fs::exists(folder("fifo-chart") / "song.json"));
}

TEST_F(LibraryRun, MeasurementsThatAreNotFiniteAreLeftOut) {
    fs::create_directories(folder("nan"));
    std::vector<float> samples = test::synth::sine(440.0, 1.0, 44100);
    samples[20000] = std::numeric_limits<float>::quiet_NaN();
    ::tavelark::test::write_float_wav(folder("nan") / "song.wav", samples, 1, 44100);
    write_file(folder("nan") / "chart.json", chart_text("NaN", "song.wav"));
    ASSERT_EQ(library({"root"}).out, summary(1, 1, 0, 0, 0));
    const auto doc = document("nan");
    ASSERT_TRUE(doc && doc->features);
    EXPECT_FALSE(doc->features->energy);
    EXPECT_FALSE(doc->features->mid_energy);
    EXPECT_FALSE(doc->features->spectral_centroid_hz);
    EXPECT_TRUE(doc->features->onset_density);
    EXPECT_FALSE(doc->musical.key);
    EXPECT_EQ(read_file(folder("nan") / "song.json").find("null"), std::string::npos);
    EXPECT_EQ(library({"root"}).out, summary(1, 0, 0, 1, 0));
}

// A song that runs the program out of memory (half a megabyte of constant
// FLAC frames, 20 minutes at 96 kHz, which its size allows: 461 MB of
// samples, under an address limit of 500 MB that the other song fits in
// many times over) fails alone: the next song gets its features.
// The run says which song could not be read and ends with status 1, and the
// next run, with memory enough, mends its document.
TEST_F(LibraryRun, ASongThatRunsTheProgramOutOfMemorySpoilsNoOther) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
#endif
    constexpr std::uint32_t rate = 96000;
    test::write_constant_flac(folder("a-large") / "song.flac", rate, 1, rate * 1200 / 65535,
                              rate * 1200, 500000);
    write_file(folder("a-large") / "chart.json", chart_text("Large", "song.flac"));
    fs::create_directories(folder("b-innocent"));
    test::ffmpeg({"-f", "lavfi", "-i", "sine=f=330:r=48000:d=40", "-c:a", "libopus",
                  (folder("b-innocent") / "song.opus").string()});
    write_file(folder("b-innocent") / "chart.json", chart_text("Innocent", "song.opus"));

    const auto limited = test::run_process(
        "/bin/sh",
        {"-c", "ulimit -v 500000 && exec \"$0\" \"$@\"", TAVELARK_CLI_PATH, "library", "root"},
        options());
    EXPECT_EQ(limited.status, 1);
    EXPECT_EQ(limited.out, summary(2, 2, 0, 0, 0));
    EXPECT_EQ(limited.err, "cannot decode `root/a-large/song.flac`: not enough memory to hold "
                           "the decoded audio\n");
    const auto large = document("a-large");
    ASSERT_TRUE(large);
    EXPECT_FALSE(large->features);
    const auto innocent = document("b-innocent");
    ASSERT_TRUE(innocent);
    const auto decoded = audio::decode_file(folder("b-innocent") / "song.opus");
    ASSERT_TRUE(decoded) << decoded.error().message();
    const auto measured = audio::features::measure(decoded->samples, decoded->sample_rate);
    ASSERT_TRUE(measured && innocent->features);
    EXPECT_EQ(innocent->features->energy, measured->energy);

    const auto again = library({"root"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, summary(2, 0, 1, 1, 0));
    const auto mended = document("a-large");
    ASSERT_TRUE(mended);
    EXPECT_TRUE(mended->features);
    EXPECT_EQ(document("b-innocent"), innocent);
}

// The song's helper ended by the signal of its own CPU limit, sent by another
// process (here while it waits for the song the run asks of it next): no
// fault of the song's. The run reports the song and ends with status 1, and
// the song's document keeps its features.
TEST_F(LibraryRun, ASongWhoseHelperIsEndedFromOutsideKeepsItsDocument) {
    const fs::path f = song("a-song", "First");
    const auto first = library({"root"});
    ASSERT_EQ(first.status, 0) << first.err;
    const auto made = document("a-song");
    ASSERT_TRUE(made && made->features);

    // The run below runs in this process and asks this helper.
    ASSERT_TRUE(audio::decode_file(f / "song.wav"));
    const pid_t helper = static_cast<pid_t>(running_song_helper());
    ASSERT_GT(helper, 0);
    ASSERT_EQ(::kill(helper, SIGXCPU), 0);
    wait_for_end(helper);
    const auto walked = test::run_in_process({"library", (dir / "root").string()});
    EXPECT_EQ(walked.status, 1);
    EXPECT_EQ(walked.err, fmt::format("cannot decode `{}`: the song's helper process was ended "
                                      "from outside by signal 24\n",
                                      (f / "song.wav").string()));
    EXPECT_EQ(walked.out, summary(1, 0, 0, 1, 0));
    EXPECT_EQ(document("a-song"), made);
}

// A few hundred songs, some sharing their recording.
class LibraryOfMany : public LibraryRun {
protected:
    static constexpr int songs = 200;

    void SetUp() override {
        std::vector<std::string> recordings;
        for (int r = 0; r < 6; ++r) {
            const auto samples = test::synth::sine(200.0 + 60.0 * r, 1.0, 8000);
            const auto bytes = audio::wav_bytes16(samples, 1, 8000);
            recordings.emplace_back(bytes.begin(), bytes.end());
        }
        for (int i = 0; i < songs; ++i) {
            const fs::path f = dir / "fresh" / fmt::format("s{:03}", i);
            write_file(f / "song.wav", recordings[static_cast<std::size_t>(i % 6)]);
            write_file(f / "chart.json", chart_text(fmt::format("Song {}", i), "song.wav"));
        }
    }

    // A copy of the untouched songs as the root.
    void fresh_root() {
        fs::remove_all(dir / "root");
        fs::copy(dir / "fresh", dir / "root", fs::copy_options::recursive);
    }

    // Every folder's document with what differs from run to run blanked:
    // the id and the stamps of the run. None where a folder has none.
    std::map<std::string, std::optional<SongDoc>> documents() const {
        std::map<std::string, std::optional<SongDoc>> all;
        for (int i = 0; i < songs; ++i) {
            const std::string name = fmt::format("s{:03}", i);
            auto doc = document(name);
            if (doc) {
                doc->identity.song_id.clear();
                doc->lifecycle.imported_at = 0;
                doc->lifecycle.updated_at = 0;
                for (auto& run : doc->analysis) {
                    run.analyzed_at = 0;
                }
            }
            all[name] = std::move(doc);
        }
        return all;
    }

    // Every song.json left reads as a document.
    void expect_readable() const {
        for (int i = 0; i < songs; ++i) {
            const fs::path path = folder(fmt::format("s{:03}", i)) / "song.json";
            if (fs::exists(path)) {
                EXPECT_TRUE(lib::parse_document(read_file(path))) << path;
            }
        }
    }
};

// The builds the kill sweep stops, and the calls it stops them at: each a
// test of its own, and they run side by side.
struct LibrarySweep {
    bool rebuild;
    bool at_rename;
};

std::string library_sweep_name(const LibrarySweep& s) {
    return fmt::format("{}_{}", s.rebuild ? "Rebuild" : "FirstBuild",
                       s.at_rename ? "Renames" : "Writes");
}

void PrintTo(const LibrarySweep& s, std::ostream* out) {
    *out << library_sweep_name(s);
}

class LibraryOfManyKilled : public LibraryOfMany,
                            public ::testing::WithParamInterface<LibrarySweep> {};

TEST_P(LibraryOfManyKilled, AtAnyWriteOrRenameEveryDocumentStaysReadable) {
    if (const std::string why = test::write_kill_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::vector<std::string> args{"library", "root"};
    fresh_root();
    const auto clean = test::run_under_write_kill(TAVELARK_CLI_PATH, args, {}, options());
    ASSERT_EQ(clean.process.status, 0) << clean.process.err;
    ASSERT_EQ(clean.process.out, summary(songs, songs, 0, 0, 0));
    ASSERT_TRUE(clean.counts);
    const auto want = documents();

    // The documents built, kept aside for the rebuilds.
    fs::rename(dir / "root", dir / "built");

    // Killed during the first build, or during a rebuild that rewrites
    // every document (every chart made newer than its document).
    const bool rebuild = GetParam().rebuild;
    std::vector<test::KillAt> points;
    if (GetParam().at_rename) {
        for (const auto at : test::kill_points(clean.counts->renames, 20)) {
            points.push_back({.rename = at});
        }
    } else {
        for (const auto at : test::kill_points(clean.counts->writes, 20)) {
            points.push_back({.write = at});
        }
    }
    // A rebuild goes through the same calls: every other point will do.
    const std::size_t step = rebuild ? 2 : 1;
    const std::size_t planned = (points.size() + step - 1) / step;
    std::size_t visited = 0;
    for (std::size_t p = 0; p < points.size(); p += step) {
        const test::KillAt& at = points[p];
        SCOPED_TRACE(fmt::format("{}, killed before write {} / rename {}",
                                 rebuild ? "rebuild" : "first build", at.write.value_or(0),
                                 at.rename.value_or(0)));
        fs::remove_all(dir / "root");
        fs::copy(dir / (rebuild ? "built" : "fresh"), dir / "root", fs::copy_options::recursive);
        if (rebuild) {
            for (int i = 0; i < songs; ++i) {
                set_mtime_ms(folder(fmt::format("s{:03}", i)) / "chart.json",
                             static_cast<std::int64_t>(wall_ms()) + 60000);
            }
        }
        const auto killed = test::run_under_write_kill(TAVELARK_CLI_PATH, args, at, options());
        ASSERT_TRUE(killed.killed()) << killed.process.status << killed.process.err;
        ++visited;
        expect_readable();
        // Each document is the old one, the new one, or (in a first
        // build) not there yet.
        for (const auto& [name, doc] : documents()) {
            if (doc || rebuild) {
                EXPECT_EQ(doc, want.at(name)) << name;
            }
        }
        const auto rerun = library({"root"});
        EXPECT_EQ(rerun.status, 0) << rerun.err;
        EXPECT_EQ(documents(), want);
    }
    EXPECT_GT(visited, 0U);
    EXPECT_EQ(visited, planned);
}

INSTANTIATE_TEST_SUITE_P(Sweeps, LibraryOfManyKilled,
                         ::testing::Values(LibrarySweep{false, false}, LibrarySweep{false, true},
                                           LibrarySweep{true, false}, LibrarySweep{true, true}),
                         [](const ::testing::TestParamInfo<LibrarySweep>& param) {
                             return library_sweep_name(param.param);
                         });

TEST_F(LibraryOfMany, AFileSizeLimitLeavesEveryDocumentReadable) {
    struct Case {
        const char* name;
        const char* xfsz; // the shell's trap for the signal of the limit
        int status;
    };
    // Under the limit's signal the run dies at its first document; with the
    // signal ignored every write fails and each folder says so.
    const std::vector<Case> cases = {{"killed by the limit", "", 128 + SIGXFSZ},
                                     {"writes refused", "trap '' XFSZ;", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_root();
        ASSERT_EQ(library({"root"}).status, 0);
        ASSERT_GT(read_file(folder("s000") / "song.json").size(), 1024U);
        const auto built = documents();
        for (int i = 0; i < songs; ++i) {
            set_mtime_ms(folder(fmt::format("s{:03}", i)) / "chart.json",
                         static_cast<std::int64_t>(wall_ms()) + 60000);
        }
        const auto cut = test::run_process(
            "/bin/sh",
            {"-c", fmt::format("{} ulimit -f 1; exec \"$0\" library root", c.xfsz),
             TAVELARK_CLI_PATH},
            options());
        EXPECT_EQ(cut.status, c.status) << cut.err;
        expect_readable();
        // Nothing was replaced: each document is still the one built before.
        EXPECT_EQ(documents(), built);
        const auto rerun = library({"root"});
        EXPECT_EQ(rerun.out, summary(songs, 0, songs, 0, 0));
        EXPECT_EQ(documents(), built);
    }
}

TEST(LibraryUnusableChart, SkipsTheFolderWithoutAWord) {
    struct Case {
        const char* name;
        const char* chart_name;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> cases = {
        {"not JSON", "chart.json",
         [](const fs::path& p) { write_file(p, "{\"format_version\":"); }},
        {"not UTF-8", "chart.json",
         [](const fs::path& p) { write_file(p, "{\"song\":\"\xff\"}"); }},
        {"JSON but no chart", "chart.json", [](const fs::path& p) { write_file(p, "{}"); }},
        {"a folder", "chart.json", [](const fs::path& p) { fs::create_directories(p); }},
        {"the only candidate, not a chart", "other.json",
         [](const fs::path& p) { write_file(p, "[1, 2]"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path f = dir / "root" / "s";
        fs::create_directories(f);
        write_wav(f / "song.wav", test::synth::sine(440.0, 1.0, 44100), 44100);
        c.make(f / c.chart_name);
        const auto run = test::run_in_process({"library", (dir / "root").string()});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, summary(1, 0, 0, 0, 1));
        EXPECT_EQ(run.err, "");
        EXPECT_FALSE(fs::exists(fs::symlink_status(f / "song.json")));
    }
}

} // namespace
} // namespace tavelark::cli
