/*
 * Runs the `analyze` command in process on WAV files synthesized into a temporary directory, then
 * checks its exit status, both output streams and the JSON it leaves on disk. The first test reads
 * the JSON back and builds the expected summary from it, so the two outputs must describe the same
 * analysis. Others cover failing input and output paths, silent, very short and over-long songs,
 * and the rounding of the announced length. The last two tests bypass the command and give
 * hand-filled records straight to the JSON writer and the summary writer.
 */
#include "audio/analysis/analysis_file.hpp"
#include "audio/decode.hpp"
#include "audio/wav.hpp"
#include "cli/cmd_analyze.hpp"
#include "core/json.hpp"
#include "support/cli_env.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

// The sample count divided by `rate` is the duration the command reports, so callers must pass the
// same rate to the synthesizer and to this helper. The encoded bytes are copied by iterator range,
// which keeps zero bytes that a C string would stop at.
void write_wav(const std::filesystem::path& path, const std::vector<float>& samples,
               std::uint32_t rate) {
    const auto bytes = audio::wav_bytes16(samples, 1, rate);
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

// std::getline drops the newline, so "a" and "a\n" both give one line and empty text gives none. A
// test that cares about the final newline has to look at the raw text as well.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST(AnalyzeCommand, WritesTheJsonThenTheSummaryOfAGeneratedSong) {
    TempDir dir;
    const auto song = dir / "aba.wav";
    const auto json = dir / "aba.json";
    write_wav(song, synth::aba_song(44100), 44100);

    const auto r = run_in_process({"analyze", song.string(), "--json", json.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // No tracker models: nothing about the meter on standard error.
    EXPECT_EQ(r.err, "analyzing 56 s of audio at 44100 Hz\u2026\n");

    const std::string text = read_file(json);
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << "compact, no final newline";
    auto doc = core::json::parse<core::json::Value>(text);
    // Everything below dereferences `doc`, so a failed parse must end the test here.
    ASSERT_TRUE(doc) << doc.error().message();
    std::vector<std::string> keys;
    // The keys are gathered in iteration order and compared as a vector, so the order of the
    // members in the file is checked along with their names.
    for (const auto& [key, value] : doc->object) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"bpm", "bpm_confidence", "alt_bpm", "beats",
                                              "downbeats", "onsets", "energy", "energy_hop_s",
                                              "duration_s", "melody", "repeats"}));
    const auto keys_of = [](const core::json::Value& object) {
        std::vector<std::string> names;
        for (const auto& [key, value] : object.object) {
            names.push_back(key);
        }
        return names;
    };
    // These references point into `doc`, which therefore has to stay alive and unchanged until the
    // end of the test.
    const auto& onsets = doc->find("onsets")->array;
    const auto& melody = doc->find("melody")->array;
    const auto& repeats = doc->find("repeats")->array;
    const auto& beats = doc->find("beats")->array;
    ASSERT_FALSE(onsets.empty());
    ASSERT_FALSE(melody.empty());
    // The expected summary below has room for one repeat and its single detail line, so another
    // count could not be compared.
    ASSERT_EQ(repeats.size(), 1U);
    ASSERT_FALSE(beats.empty());
    EXPECT_EQ(keys_of(onsets[0]), (std::vector<std::string>{"time_s", "strength", "brightness"}));
    EXPECT_EQ(keys_of(melody[0]),
              (std::vector<std::string>{"time_s", "end_s", "midi", "strength"}));
    EXPECT_EQ(keys_of(repeats[0]),
              (std::vector<std::string>{"first_beat", "second_beat", "beats", "similarity"}));
    EXPECT_EQ(repeats[0].find("beats")->kind, core::json::Value::Kind::Unsigned);
    EXPECT_TRUE(doc->find("downbeats")->array.empty());
    // The quotient is about 0.049977, not a round 0.05, and its divisor is 22050 although the song
    // was written at 44100 Hz.
    EXPECT_DOUBLE_EQ(doc->find("energy_hop_s")->as_f64(), 1102.0 / 22050.0);
    EXPECT_DOUBLE_EQ(doc->find("duration_s")->as_f64(), 56.0);

    // The summary shows the same analysis, line by line.
    const double bpm = doc->find("bpm")->as_f64();
    const auto* alt = doc->find("alt_bpm");
    const auto& r0 = repeats[0];
    // Turns a beat index into a time, with the song's 56 s standing in for any index past the last
    // beat. A repeat's end is exclusive: with 100 beats, one that starts at 68 and spans 32 ends
    // at index 100, which gives 56.0.
    const auto beat_at = [&](std::uint64_t i) {
        return i < beats.size() ? beats[i].as_f64() : 56.0;
    };
    const std::uint64_t first = r0.find("first_beat")->unsigned_value;
    const std::uint64_t second = r0.find("second_beat")->unsigned_value;
    // The span is the length of one occurrence. The summary counts both, hence the factor 200.0
    // below instead of 100.0: a span of 32 in 100 beats prints as 64 %.
    const std::uint64_t span = r0.find("beats")->unsigned_value;
    std::size_t held = 0;
    for (const auto& note : melody) {
        // The comparison binds tighter than `?:`, and both bind tighter than `+=`, so each note
        // adds 1 or 0. The limit has to agree with the 0.45 s printed in the summary.
        held += note.find("end_s")->as_f64() - note.find("time_s")->as_f64() >= 0.45 ? 1 : 0;
    }
    // The lines stand in printing order, and the confirmation of the JSON file comes before the
    // summary heading.
    std::vector<std::string> want{
        fmt::format("analysis JSON written to `{}`", json.string()),
        fmt::format("Analysis of `{}`", song.string()),
        "  duration          56.0 s",
        fmt::format("  bpm           {:>8.1f}   (confidence {:.0f}%)", bpm,
                    doc->find("bpm_confidence")->as_f64() * 100.0),
    };
    // The line for the other octave appears only when the analysis has one, so the test follows
    // the JSON instead of assuming either outcome.
    if (alt->kind != core::json::Value::Kind::Null) {
        want.push_back(
            fmt::format("  alt bpm       {:>8.1f}   (the other plausible octave)", alt->as_f64()));
    }
    // The deduced type is an initializer list of std::string, which needs every element to have
    // that type. That is why the plain literal for the downbeats is wrapped in std::string;
    // without it the deduction fails.
    const auto extend = {
        fmt::format("  beats         {:>8}", beats.size()),
        std::string("  downbeats            0   (no meter model: bars counted in fours from the "
                    "first beat)"),
        fmt::format("  onsets        {:>8}", onsets.size()),
        fmt::format("  repeats              1   ({:.0f} % of the beats are the same music twice)",
                    200.0 * static_cast<double>(span) / static_cast<double>(beats.size())),
        fmt::format("                {:>7.1f} s \u2013 {:>6.1f} s  =  {:>6.1f} s \u2013 {:>6.1f} s "
                    "  ({} beats, {:.2f})",
                    beat_at(first), beat_at(first + span), beat_at(second), beat_at(second + span),
                    span, r0.find("similarity")->as_f64()),
        fmt::format("  melody notes  {:>8}   ({} held >=0.45 s)", melody.size(), held),
        fmt::format("  first beat    {:>8.3f} s", beats[0].as_f64()),
    };
    want.insert(want.end(), extend.begin(), extend.end());
    EXPECT_EQ(lines_of(r.out), want);
    // The comparison by lines cannot see whether the last one was terminated.
    EXPECT_EQ(r.out.back(), '\n');
}

TEST(AnalyzeCommand, WithoutJsonWritesNothingAndPrintsTheSummaryAlone) {
    TempDir dir;
    const auto song = dir / "loop.wav";
    write_wav(song, synth::drum_loop(100.0, 8.0, 22050), 22050);
    const auto r = run_in_process({"analyze", song.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "analyzing 8 s of audio at 22050 Hz\u2026\n");
    const auto lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 2U);
    EXPECT_EQ(lines[0], fmt::format("Analysis of `{}`", song.string()));
    EXPECT_EQ(lines[1], "  duration           8.0 s");
    // The song is the only entry allowed in the directory, so any file the command left beside it
    // raises the count. The braces make the end iterator.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(AnalyzeCommand, FailuresEndWithTheirStatusAndNoSummary) {
    TempDir dir;
    // The extension promises audio but the content is plain text, so opening succeeds and the
    // decoder is what fails.
    write_file(dir / "text.wav", "not audio at all");
    write_wav(dir / "quiet.wav", synth::silence(2.0, 8000), 8000);
    const auto json = (dir / "out.json").string();
    // The directory `no` is never created, so opening this path for writing fails although the
    // song is good.
    const auto missing_dir = (dir / "no" / "out.json").string();
    struct Case {
        std::string name;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // The two rows fail at different stages. An absent song ends with status 2 before anything is
    // announced; an unwritable target ends with status 1 after the announcement, since the song
    // has been decoded by then.
    const std::vector<Case> cases{
        {"missing song",
         {"analyze", (dir / "absent.wav").string(), "--json", json},
         2,
         fmt::format("cannot open `{}`: No such file or directory (os error 2)\n",
                     (dir / "absent.wav").string())},
        {"unwritable json",
         {"analyze", (dir / "quiet.wav").string(), "--json", missing_dir},
         1,
         fmt::format("analyzing 2 s of audio at 8000 Hz\u2026\ncannot write `{}`: No such file or "
                     "directory (os error 2)\n",
                     missing_dir)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run_in_process(c.args);
        EXPECT_EQ(r.status, c.status);
        // The JSON is written before the summary is printed, so a failed write leaves standard
        // output empty.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(std::filesystem::exists(json));
    }
    // The decoder's own message for a file it cannot read.
    const auto r = run_in_process({"analyze", (dir / "text.wav").string(), "--json", json});
    // A file that cannot be decoded ends with the same status as one that cannot be opened.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(fmt::format("cannot decode `{}`: ", (dir / "text.wav").string())))
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(json));
}

// However --json spells the song (another route, a symbolic or a hard link),
// the song is not replaced by its own analysis; the refusal is a failed
// write, so no summary follows.
TEST(AnalyzeCommand, RefusesToWriteTheJsonOverTheSongItself) {
    TempDir dir;
    const auto song = dir / "quiet.wav";
    write_wav(song, synth::silence(2.0, 8000), 8000);
    // The original bytes are kept because status and message alone would not show a song that was
    // truncated before the refusal.
    const std::string before = read_file(song);
    // The directory must exist for `sub/..` to resolve; otherwise that spelling would fail as a
    // missing path and not reach the check for the song.
    std::filesystem::create_directory(dir / "sub");
    std::filesystem::create_symlink(song, dir / "link.wav");
    // A hard link has a path of its own and no link to follow, so comparing resolved paths would
    // not reveal that it is the same file.
    std::filesystem::create_hard_link(song, dir / "hard.wav");
    const std::vector<std::string> targets{
        song.string(),
        (dir / "sub" / ".." / "quiet.wav").string(),
        (dir / "link.wav").string(),
        (dir / "hard.wav").string(),
    };
    for (const auto& target : targets) {
        SCOPED_TRACE(target);
        const auto r = run_in_process({"analyze", song.string(), "--json", target});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // The message repeats the target as it was typed, not the path it resolves to.
        EXPECT_EQ(r.err, fmt::format("analyzing 2 s of audio at 8000 Hz\u2026\ncannot write `{}`: "
                                     "it is the song being analyzed\n",
                                     target));
        EXPECT_EQ(read_file(song), before);
    }
}

// At 120 BPM a beat falls every 0.5 s, so 10 s hold 20 beats, from 0 to 9.5 s. In 0.1 s only the
// beat at 0 fits.
TEST(AnalyzeCommand, SilenceAndATenthOfASecondGetTheFittedGridAlone) {
    // Neither has onsets or a tempo estimate, so the beats are the fitted
    // grid from 0 at 120 BPM; the tenth of a second has room for one beat.
    TempDir dir;
    struct Case {
        std::string name;
        double seconds;
        std::string announced;
        std::string duration;
        std::string beats;
    };
    const std::vector<Case> cases{
        {"silence", 10.0, "10", "10.0", "20"},
        {"a tenth of a second", 0.1, "0", "0.1", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both rows use the same two paths, so the second run also replaces the song and the JSON
        // of the first.
        const auto song = dir / "quiet.wav";
        const auto json = dir / "quiet.json";
        write_wav(song, synth::silence(c.seconds, 44100), 44100);
        const auto r = run_in_process({"analyze", song.string(), "--json", json.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, fmt::format("analyzing {} s of audio at 44100 Hz\u2026\n", c.announced));
        EXPECT_EQ(r.out,
                  fmt::format("analysis JSON written to `{}`\n"
                              "Analysis of `{}`\n"
                              "  duration      {:>8} s\n"
                              "  bpm              120.0   (confidence 0%)\n"
                              "  beats         {:>8}\n"
                              "  downbeats            0   (no meter model: bars counted in fours "
                              "from the first beat)\n"
                              "  onsets               0\n"
                              "  repeats              0   (0 % of the beats are the same music "
                              "twice)\n"
                              "  melody notes         0   (0 held >=0.45 s)\n"
                              "  first beat       0.000 s\n",
                              json.string(), song.string(), c.duration, c.beats));
        auto doc = core::json::parse<core::json::Value>(read_file(json));
        ASSERT_TRUE(doc);
        EXPECT_EQ(doc->find("alt_bpm")->kind, core::json::Value::Kind::Null);
        const auto& energy = doc->find("energy")->array;
        // Without this check an empty array would let the loop below pass with nothing compared.
        EXPECT_FALSE(energy.empty());
        for (const auto& v : energy) {
            EXPECT_EQ(v.as_f64(), 0.0);
        }
    }
}

// A tie goes to the even neighbour: 1.5 and 2.5 both show 2. Rounding halves up would show 1, 3
// and 91 for 0.5, 2.5 and 90.5. Each length is exact in binary and a whole number of samples at
// 8000 Hz, so the ties are real ones.
TEST(AnalyzeCommand, AnnouncesWholeSecondsWithHalvesToEven) {
    TempDir dir;
    struct Case {
        double seconds;
        std::string shown;
    };
    for (const Case& c :
         {Case{0.5, "0"}, Case{1.5, "2"}, Case{2.5, "2"}, Case{90.5, "90"}, Case{91.5, "92"}}) {
        SCOPED_TRACE(c.seconds);
        const auto song = dir / "quiet.wav";
        write_wav(song, synth::silence(c.seconds, 8000), 8000);
        const auto r = run_in_process({"analyze", song.string()});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, fmt::format("analyzing {} s of audio at 8000 Hz\u2026\n", c.shown));
    }
}

TEST(AnalyzeCommand, ASongPastTheCapIsAnalyzedForTwentyMinutesAfterANote) {
    TempDir dir;
    const auto song = dir / "long.wav";
    // A low rate keeps the 20 minutes small; the cap counts time, not samples.
    write_wav(song, synth::sine(300.0, 1201.0, 4000, 0.3F), 4000);
    const auto r = run_in_process({"analyze", song.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, fmt::format("note: `{}` is longer than the analysis cap; only the first part "
                                 "was analyzed\nanalyzing 1200 s of audio at 4000 Hz\u2026\n",
                                 song.string()));
    // The summary gives the length that was analyzed, not the 1201 s of the file. Using `at` makes
    // a missing line an exception instead of an invalid read.
    EXPECT_EQ(lines_of(r.out).at(1), "  duration        1200.0 s");
}

TEST(AnalysisJson, WritesNullForAbsentAndNonFiniteValues) {
    // `alt_bpm` is left unset and `bpm` is made NaN, so the two ways to reach `null` are both
    // covered.
    core::SongAnalysis a;
    a.bpm = std::nan("");
    // The float fields must be written in their own shortest form: 0.1F widened to double first
    // would come out as 0.10000000149011612.
    a.onsets = {{.time_s = 1.5, .strength = 0.25F, .brightness = 0.1F}};
    a.melody = {{.time_s = 0.5, .end_s = 1.0, .midi = 60.0F, .strength = 1.0F}};
    a.repeats = {{.first_beat = 0, .second_beat = 64, .beats = 32, .similarity = 0.85F}};
    a.energy_hop_s = 0.05;
    EXPECT_EQ(audio::analysis::analysis_json(a),
              R"({"bpm":null,"bpm_confidence":0.0,"alt_bpm":null,"beats":[],"downbeats":[],)"
              R"("onsets":[{"time_s":1.5,"strength":0.25,"brightness":0.1}],"energy":[],)"
              R"("energy_hop_s":0.05,"duration_s":0.0,)"
              R"("melody":[{"time_s":0.5,"end_s":1.0,"midi":60.0,"strength":1.0}],)"
              R"("repeats":[{"first_beat":0,"second_beat":64,"beats":32,"similarity":0.85}]})");
    a.alt_bpm = 240.0;
    EXPECT_NE(audio::analysis::analysis_json(a).find(R"("alt_bpm":240.0,)"), std::string::npos);
}

TEST(AnalysisSummary, EdgesOfTheLayout) {
    core::SongAnalysis a;
    // Several values are exact ties for the printed precision and go to the even digit: 128.25
    // prints as 128.2, a confidence of 12.5 % as 12 and a similarity of 0.875 as 0.88.
    a.bpm = 128.25;
    a.bpm_confidence = 0.125;
    a.alt_bpm = 64.125;
    a.duration_s = 20.0;
    a.beats = {0.5, 1.0, 1.5, 2.0, 2.5, 3.0};
    a.downbeats = {0.5, 2.5};
    // Overlapping repeats count twice; the second runs past the last beat.
    a.repeats = {{.first_beat = 0, .second_beat = 2, .beats = 2, .similarity = 0.875F},
                 {.first_beat = 1, .second_beat = 4, .beats = 3, .similarity = 0.6F}};
    // The lengths are 0.5 s, -1 s and 0.2 s. Only the first reaches 0.45 s, and a note that ends
    // before it starts is still listed but not held.
    a.melody = {{.time_s = 1.0, .end_s = 1.5},
                {.time_s = 2.0, .end_s = 1.0},
                {.time_s = 3.0, .end_s = 3.2}};
    std::ostringstream out;
    cli::write_summary("song.ogg", a, out);
    EXPECT_EQ(out.str(),
              "Analysis of `song.ogg`\n"
              "  duration          20.0 s\n"
              "  bpm              128.2   (confidence 12%)\n"
              "  alt bpm           64.1   (the other plausible octave)\n"
              "  beats                6\n"
              "  downbeats            2   (from the local meter model)\n"
              "  onsets               0\n"
              "  repeats              2   (167 % of the beats are the same music twice)\n"
              "                    0.5 s –    1.5 s  =     1.5 s –    2.5 s   (2 beats, 0.88)\n"
              "                    1.0 s –    2.5 s  =     2.5 s –   20.0 s   (3 beats, 0.60)\n"
              "  melody notes         3   (1 held >=0.45 s)\n"
              "  first beat       0.500 s\n");

    // With no beats the share must not divide by zero: one repeated beat counts twice over a
    // divisor of 1, giving 200 %. Every beat time falls back to the duration of 0, and the line
    // for the first beat is left out.
    core::SongAnalysis empty;
    empty.repeats = {{.first_beat = 0, .second_beat = 1, .beats = 1, .similarity = 1.0F}};
    std::ostringstream none;
    cli::write_summary("x.wav", empty, none);
    EXPECT_EQ(none.str(),
              "Analysis of `x.wav`\n"
              "  duration           0.0 s\n"
              "  bpm              120.0   (confidence 0%)\n"
              "  beats                0\n"
              "  downbeats            0   (no meter model: bars counted in fours "
              "from the first beat)\n"
              "  onsets               0\n"
              "  repeats              1   (200 % of the beats are the same music twice)\n"
              "                    0.0 s –    0.0 s  =     0.0 s –    0.0 s   (1 beats, 1.00)\n"
              "  melody notes         0   (0 held >=0.45 s)\n");
}

} // namespace
} // namespace tavelark::test
