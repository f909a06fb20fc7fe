// Filing a song's vocal chart from the singing extraction's work, and the
// song folders of a library.

#include "audio/vocal_filing.hpp"

#include "audio/decode.hpp"
#include "chart/lyrics.hpp"
#include "chart/vocals.hpp"
#include "core/sha256.hpp"
#include "core/version.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::audio::vocal_filing {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Builds finished work that makes a valid chart: two notes that meet at 1.5 s and together fill
// the phrase from 1.0 to 2.0 s. The pitches 52.5 and 70.5 sit on halves and must be reported as
// 52-70, so rounding halves up would show as 53-71.
audio::VocalWork ready_work(const fs::path& audio) {
    core::VocalNote note;
    note.start_s = 1.0;
    note.end_s = 1.5;
    note.target_midi = 52.5F;
    note.confidence = 0.9F;
    core::VocalNote high = note;
    high.start_s = 1.5;
    high.end_s = 2.0;
    high.target_midi = 70.5F;
    core::VocalPhrase phrase;
    phrase.start_s = 1.0;
    phrase.end_s = 2.0;
    phrase.confidence = 0.9F;
    phrase.notes = {note, high};
    audio::VocalWork work;
    // The hash is dereferenced unchecked, so the audio file must be on disk before this helper is
    // called.
    work.audio_sha256 = *core::sha256_file(audio, audio::audio_file_size_limit);
    work.separator = "demucs htdemucs (cpu)";
    work.phrases = {phrase};
    return work;
}

// The argument is pasted in unescaped as the body of the inner array, so it must be
// comma-separated JSON objects. With no objects at all the file still holds a lyric line, but no
// timed words.
std::string words_file(const std::string& words) {
    return R"({"schema": "tavelark.lyrics/1", "lines": [{"start": 1.0, "text": "la li", "words": [)" +
           words + "]}]}";
}

TEST(FileIt, LinksWordsOnlyFromAUsableWordTimingFile) {
    struct Case {
        const char* name;
        std::optional<std::string> words; // the words file's text, or none
        bool lrc;
        // The text file_it must return; its ending also tells the checks below whether words are
        // to be linked.
        std::string line;
    };
    const Case cases[] = {
        {"no lyrics", std::nullopt, false, "song.m4a: 2 notes in 1 phrases, 52-70 MIDI"},
        {"usable words",
         words_file(
             R"({"text": "la", "start": 1.1, "end": 1.4}, {"text": "li", "start": 1.6, "end": 1.9})"),
         false, "song.m4a: 2 notes in 1 phrases, 52-70 MIDI, words linked"},
        {"words without timed words", words_file(""), false,
         "song.m4a: 2 notes in 1 phrases, 52-70 MIDI"},
        // An unusable words file gives no tokens, even with an LRC file
        // beside it: the chart would otherwise name a source it did not use.
        {"unusable words beside an LRC file", std::string("{not json"), true,
         "song.m4a: 2 notes in 1 phrases, 52-70 MIDI"},
        {"an LRC file alone", std::nullopt, true, "song.m4a: 2 notes in 1 phrases, 52-70 MIDI"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path audio = dir / "song.m4a";
        write_file(audio, "not really audio");
        if (c.words) {
            write_file(dir / "song.words.json", *c.words);
        }
        if (c.lrc) {
            // Both words carry their own time tags, 1.10 and 1.60 s, so this file could supply a
            // token for each note.
            write_file(dir / "song.lrc", "[00:01.10]<00:01.10>la <00:01.60>li\n");
        }
        if (c.lrc && c.words) {
            // The LRC file beside it does hold timed words.
            const auto beside = chart::lyrics_beside(audio, audio);
            // Proves that the LRC file could have given two tokens, so the empty token list
            // checked below comes from passing it over and not from a file with nothing to give.
            ASSERT_TRUE(beside);
            EXPECT_EQ(chart::tokens_from_lyrics(*beside).size(), 2u);
        }
        const auto line = file_it(audio, "song.m4a", ready_work(audio));
        ASSERT_TRUE(line) << line.error();
        EXPECT_EQ(*line, c.line);
        const auto chart = chart::load_vocals(dir / "song.vocals.json");
        ASSERT_TRUE(chart);
        const bool linked = c.line.ends_with("words linked");
        // The aligner, the lyrics hash and the tokens stand or fall together: a chart that links
        // no words names no lyrics source either.
        EXPECT_EQ(chart->provenance.aligner.has_value(), linked);
        EXPECT_EQ(chart->lyrics_sha256.has_value(), linked);
        EXPECT_EQ(chart->provenance.analyzer, fmt::format("tavelark-singing {}", core::version));
        const auto& phrase = chart->parts.at(0).phrases.at(0);
        EXPECT_EQ(phrase.tokens.size(), linked ? 2u : 0u);
        if (linked) {
            EXPECT_EQ(*chart->lyrics_sha256,
                      *core::sha256_file(dir / "song.words.json", chart::max_words_file_bytes));
            // Ranges are half-open indexes into the phrase's tokens. `la` at 1.1-1.4 s falls in
            // the note from 1.0 to 1.5 s, which gets {0, 1}; `li` at 1.6-1.9 s falls in the note
            // from 1.5 to 2.0 s, which gets {1, 2}.
            EXPECT_EQ(phrase.notes[0].token_range, (core::TokenRange{0, 1}));
            EXPECT_EQ(phrase.notes[1].token_range, (core::TokenRange{1, 2}));
        }
    }
}

TEST(FileIt, ReportsEveryStateAndRefusesAnInvalidChart) {
    TempDir dir;
    const fs::path audio = dir / "song.m4a";
    write_file(audio, "x");
    using audio::StemState;
    struct Case {
        StemState state;
        std::expected<std::string, std::string> want;
    };
    const Case cases[] = {
        {StemState{.tag = StemState::Tag::Instrumental, .reason = {}, .retryable = false},
         "n: instrumental, nothing to sing"},
        {StemState{.tag = StemState::Tag::NoReliableVocals, .reason = {}, .retryable = false},
         "n: vocals found but none clear enough to chart"},
        {StemState{.tag = StemState::Tag::NeedsSeparator, .reason = {}, .retryable = false},
         std::unexpected(std::string("the separator vanished mid-run"))},
        {StemState::failed("cannot read the audio file", false),
         std::unexpected(std::string("cannot read the audio file"))},
        {StemState::failed("cannot read the audio file", true),
         std::unexpected(std::string("cannot read the audio file, retryable"))},
    };
    // Instrumental songs and unclear singing are answers, returned as text with the name in front.
    // A vanished separator and a failure are errors without the name, and a retryable failure adds
    // `, retryable` to its reason.
    for (const Case& c : cases) {
        audio::VocalWork work;
        work.state = c.state;
        EXPECT_EQ(file_it(audio, "n", work), c.want);
    }
    // None of the five states may leave a chart behind, including the two that return a line
    // rather than an error.
    EXPECT_FALSE(fs::exists(dir / "song.vocals.json"));

    // The default state is the one ready_work leaves in place, so this work is filed as a chart.
    // With no notes there is no lowest or highest pitch, and the line says `no range`.
    audio::VocalWork empty;
    empty.audio_sha256 = std::string(64, '0');
    EXPECT_EQ(file_it(audio, "song.m4a", empty), "song.m4a: 0 notes in 0 phrases, no range");

    auto bad = ready_work(audio);
    bad.audio_sha256 = "";
    // The second note now ends at 2.5 s, past its phrase's end at 2.0 s. Together with the bad
    // hash that makes two faults, and the error must list both, joined by `; `, rather than stop
    // at the first.
    bad.phrases[0].notes[1].end_s = 2.5;
    EXPECT_EQ(file_it(audio, "n", bad),
              std::unexpected(std::string(
                  "the chart does not validate: error: audio_sha256: is not a SHA-256 hex digest; "
                  "error: parts: part `lead` phrase[0].notes[1]: lies outside its phrase")));
}

TEST(VocalFolders, ListsFoldersHoldingAChartFile) {
    TempDir dir;
    write_file(dir / "a" / "chart.json", "{}");
    // Makes `chart.json` itself a folder: the name alone does not qualify `b`.
    fs::create_directories(dir / "b" / "chart.json");
    write_file(dir / "c" / "other.json", "{}");
    write_file(dir / "file.json", "{}");
    // A link to a folder counts and is listed under its own path, not resolved, so the same folder
    // turns up twice.
    fs::create_directory_symlink(dir / "a", dir / "link");
    auto got = folders(dir.path());
    std::ranges::sort(got);
    EXPECT_EQ(got, (std::vector<fs::path>{dir / "a", dir / "link"}));
    EXPECT_TRUE(folders(dir / "missing").empty());
}

} // namespace
} // namespace tavelark::audio::vocal_filing
