/*
 * Checks what the library can tell about a song folder from the files in it: content fingerprints
 * and the duplicates they reveal, which names count as charts, and the lyric and loudness facts
 * read from files beside the audio. Functions on plain values run over tables of cases, while
 * those that read files work in a temporary directory filled by the test. Several tests put a
 * folder, a FIFO or an endless device where a file is expected, because such a thing must be
 * passed over without waiting on it.
 */
#include "library/folder.hpp"

#include "audio/loudness.hpp"
#include "core/hash.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tavelark::library::folder {
namespace {

namespace fs = std::filesystem;

// The flag in each print marks a twin. A fingerprint is reported only when at least two of its
// songs are not twins: First and Second make a group and Twin is then listed with them, but one
// song beside T1 and T2 gives nothing.
TEST(Duplicates, GroupsSongsThatShareAFingerprint) {
    const std::string a = "fnv1a64:00000000000000aa:10";
    const std::string b = "fnv1a64:00000000000000bb:10";
    const std::string c = "fnv1a64:0f00000000000000:7";
    struct Case {
        const char* name;
        std::vector<SongPrint> prints;
        // Order counts in the comparison. The last case feeds `c` first yet wants `b` first,
        // because `00` sorts before `0f`, and it drops `a`, which has a single song.
        std::vector<Duplicate> want;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, {}},
        {"all different", {{a, "A", false}, {b, "B", false}}, {}},
        {"a twin beside its song", {{a, "Song", false}, {a, "[GS] Song", true}}, {}},
        {"two twins and one song", {{a, "S", false}, {a, "T1", true}, {a, "T2", true}}, {}},
        {"three with one twin",
         {{a, "First", false}, {a, "Twin", true}, {a, "Second", false}},
         {{a, {"First", "Twin", "Second"}}}},
        {"groups in fingerprint byte order, members in input order",
         {{c, "c1", false},
          {b, "b1", false},
          {a, "a1", false},
          {c, "c2", false},
          {b, "b2", false},
          {b, "b3", true}},
         {{b, {"b1", "b2", "b3"}}, {c, {"c1", "c2"}}}},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        EXPECT_EQ(duplicates(test_case.prints), test_case.want);
    }
}

// Builds the content of a words file. Line `i` starts at `i * 4` and each of its words lasts 1, so
// `lines_json(2, 3)` has words starting at 0, 1, 2 and 4, 5, 6. With `words_each` 0 the word lists
// are empty, which leaves timing by line only.
std::string lines_json(int lines, int words_each) {
    std::string out;
    for (int i = 0; i < lines; ++i) {
        if (i > 0) {
            out += ",";
        }
        out += "{\"text\":\"line\",\"start\":" + std::to_string(i * 4) + ",\"words\":[";
        for (int w = 0; w < words_each; ++w) {
            if (w > 0) {
                out += ",";
            }
            out += "{\"text\":\"w\",\"start\":" + std::to_string(i * 4 + w) +
                   ",\"end\":" + std::to_string(i * 4 + w + 1) + "}";
        }
        out += "]}";
    }
    return R"({"schema":"tavelark.lyrics/1","audio_sha256":"ab","lines":[)" + out + "]}";
}

TEST(Fingerprint, HashesEveryByteThroughOneBuffer) {
    test::TempDir dir;
    // Past one buffer and not a multiple of it, so that every boundary is
    // crossed.
    std::string long_text(fingerprint_buffer_bytes * 3 + 17, '\0');
    // 251 is prime, so the pattern repeats only after 251 bytes, and a chunk that is skipped or
    // read twice is likely to change the hash. It also begins with a zero byte, at which reading
    // must not stop.
    for (std::size_t i = 0; i < long_text.size(); ++i) {
        long_text[i] = static_cast<char>((i * 131) % 251);
    }
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"empty", ""}, {"one byte", "a"}, {"beyond a buffer", long_text}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name doubles as the file name, which the check after the loop relies on to find
        // `empty`.
        const fs::path file = dir / c.name;
        test::write_file(file, c.bytes);
        const auto print = fingerprint(file);
        ASSERT_TRUE(print);
        // Hashing the whole string in one call is the reference, so the result must not depend on
        // how the file was split into reads.
        EXPECT_EQ(*print, (Fingerprint{core::fnv1a64(c.bytes), c.bytes.size()}));
    }
    // With no bytes to mix in, FNV-1a keeps its starting value, the offset basis seen here.
    EXPECT_EQ(fingerprint_text(*fingerprint(dir / "empty")), "fnv1a64:cbf29ce484222325:0");
}

// The hash is padded to a fixed width, but the size is plain decimal and takes from one digit up
// to the twenty of the largest 64-bit value.
TEST(Fingerprint, TextAlwaysHasSixteenHexDigits) {
    EXPECT_EQ(fingerprint_text({0x1234, 5}), "fnv1a64:0000000000001234:5");
    EXPECT_EQ(fingerprint_text({0, 0}), "fnv1a64:0000000000000000:0");
    EXPECT_EQ(fingerprint_text({0xffffffffffffffffULL, 18446744073709551615ULL}),
              "fnv1a64:ffffffffffffffff:18446744073709551615");
}

TEST(Fingerprint, AnythingButARegularFileGivesNoneWithoutWaiting) {
    test::TempDir dir;
    fs::create_directory(dir / "folder");
    // Opening a FIFO for reading normally blocks until a writer comes, and none comes here, so a
    // plain open would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // `/dev/zero` has no end, so following the link and hashing up to end of file would never
    // return.
    fs::create_symlink("/dev/zero", dir / "zero-link");
    for (const char* name : {"missing", "folder", "fifo", "zero-link"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(fingerprint(dir / name));
    }
}

TEST(ChartCandidates, TakeChartsAndSideFilesButNotTheLibrarysOwnFiles) {
    struct Case {
        const char* name;
        bool want;
    };
    // Letter case matters: `song.json` is refused while `Song.json` is taken, and `chart.JSON`
    // lacks the needed ending.
    const std::vector<Case> cases = {
        {"chart.json", true},
        {"chart.v12.json", true},
        {"other.json", true},
        {"a.json", true},
        {"song.vocals.json", true},
        {"song.poly.json", true},
        {"song.json", false},
        {"chart-active.json", false},
        {"bridge-source.json", false},
        {".json", false},
        {".hidden.json", false},
        {"chart.json.tmp", false},
        {"song.json.tmp", false},
        {"chart.context.json", false},
        {"song.loudness.json", false},
        {"song.words.json", false},
        {"chart.JSON", false},
        {"Song.json", true},
        {"json", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_chart_candidate(c.name), c.want);
    }
}

TEST(LyricFacts, CountLinesAndWordsOfWhatWasRead) {
    struct Case {
        const char* name;
        std::optional<chart::Lyrics> lyrics;
        std::optional<std::uint32_t> lines;
        std::optional<std::uint32_t> words;
        std::optional<bool> synced;
    };
    chart::Lyrics two(2);
    two[0].words.resize(3);
    two[1].words.resize(1);
    const std::vector<Case> cases = {
        {"none read", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"zero lines", chart::Lyrics{}, 0U, 0U, false},
        {"two lines", two, 2U, 4U, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last three values start at 9, 9 and true so that one which `count_lyrics` fails to
        // overwrite shows up. When no lyrics were read they must be cleared, not set to zero.
        LyricFacts facts{false, false, false, 9U, 9U, true};
        count_lyrics(c.lyrics, facts);
        EXPECT_EQ(facts.lines, c.lines);
        EXPECT_EQ(facts.words, c.words);
        EXPECT_EQ(facts.synced, c.synced);
    }
}

TEST(LyricFacts, LookBesideTheAudioAndTheChart) {
    test::TempDir dir;
    const fs::path audio = dir / "song.ogg";
    const fs::path chart = dir / "chart.json";
    struct Case {
        const char* name;
        // Returns void because gtest's ASSERT macros require it. A failed ASSERT in here leaves
        // only this function, so the check after `make()` still runs.
        std::function<void()> make;
        LyricFacts want;
    };
    // The second flag follows the name alone: a folder or FIFO called `song.words.json` sets it
    // while every other fact stays false or empty.
    const std::vector<Case> cases = {
        {"nothing", [] {}, {}},
        {"a words file with word timing",
         [&] { test::write_file(dir / "song.words.json", lines_json(2, 3)); },
         {true, true, true, 2U, 6U, true}},
        {"a words file of lines only, then the chart's LRC",
         [&] {
             // One line here against two in the LRC: the wanted count of 1 shows that the words
             // file is preferred.
             test::write_file(dir / "song.words.json", lines_json(1, 0));
             test::write_file(dir / "chart.lrc", "[00:01]a\n[00:02]b\n");
         },
         {true, true, false, 1U, 0U, true}},
        {"the chart's LRC alone",
         [&] { test::write_file(dir / "chart.lrc", "[00:01]a\n"); },
         {true, false, false, 1U, 0U, true}},
        {"a folder named as the words file",
         [&] { fs::create_directory(dir / "song.words.json"); },
         {false, true, false, std::nullopt, std::nullopt, std::nullopt}},
        {"a FIFO named as the words file",
         [&] { ASSERT_EQ(::mkfifo((dir / "song.words.json").c_str(), 0600), 0); },
         {false, true, false, std::nullopt, std::nullopt, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one directory, so what the previous one made must go first. `remove_all`
        // accepts a missing path and also removes a folder.
        fs::remove_all(dir / "song.words.json");
        fs::remove_all(dir / "chart.lrc");
        c.make();
        EXPECT_EQ(lyric_facts(audio, chart), c.want);
    }
}

TEST(LoudnessFacts, CopyTheSideFileAndRefuseWhatIsNotOne) {
    test::TempDir dir;
    const fs::path audio = dir / "song.ogg";
    audio::Report report;
    report.measured_by = "tavelark 0.19.10";
    report.audio = "song.ogg";
    report.bytes = 12345;
    report.measurement.duration_s = 5.5;
    report.measurement.sounding_s = 5.25;
    report.measurement.integrated_lufs = -14.5;
    report.measurement.loudness_range_lu = 6.0;
    report.quality.sample_rate = 44100;
    report.quality.channels = 2;
    report.quality.bitrate_kbps = 128;
    report.quality.lossy = true;
    ASSERT_TRUE(audio::write_report(audio, report, ::getpid()));
    EXPECT_EQ(read_loudness_facts(audio),
              (LoudnessFacts{12345, 5.5, 5.25, -14.5, 6.0, 44100, 128, std::uint16_t{2}, true}));

    // 70000 does not fit in 16 bits and would be cut to 4464, so the channel count must be left
    // out while the rest still loads.
    report.quality.channels = 70000;
    report.measurement.sounding_s.reset();
    report.measurement.integrated_lufs.reset();
    ASSERT_TRUE(audio::write_report(audio, report, ::getpid()));
    const auto wide = read_loudness_facts(audio);
    ASSERT_TRUE(wide);
    EXPECT_FALSE(wide->channels);
    EXPECT_FALSE(wide->sounding_s);
    EXPECT_FALSE(wide->loudness_lufs);

    test::write_file(audio::sidecar_path(audio), "{\"schema\": \"tavelark.loudness/2\"}");
    EXPECT_FALSE(read_loudness_facts(audio));
    // Besides testing a missing side file, this frees the name for `mkfifo`, which fails on an
    // existing path.
    fs::remove(audio::sidecar_path(audio));
    EXPECT_FALSE(read_loudness_facts(audio));
    ASSERT_EQ(::mkfifo(audio::sidecar_path(audio).c_str(), 0600), 0);
    EXPECT_FALSE(read_loudness_facts(audio));
}

} // namespace
} // namespace tavelark::library::folder
