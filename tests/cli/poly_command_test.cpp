// The poly command: the answers of broken stand-in models in-process; its
// runs over song folders through the built program with the real Basic
// Pitch network under a temporary home (skipped where the network is
// absent) and the separator stand-in on the path.

#include "audio/decode.hpp"
#include "audio/wav.hpp"
#include "chart/poly.hpp"
#include "core/json.hpp"
#include "core/scratch.hpp"
#include "ml/registry.hpp"
#include "support/chart_fixtures.hpp"
#include "support/cli_env.hpp"
#include "support/env.hpp"
#include "support/midi.hpp"
#include "support/process.hpp"
#include "support/shared_models.hpp"
#include "support/standin_models.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <optional>
#include <sstream>

namespace tavelark::cli {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// ---------------------------------------------------------------- fixtures

// A chart naming song.wav whose `difficulty` chart has a note at each
// second from 1 s to 16 s and another 0.4 s after each: 32 events.
std::string chart_text(const std::string& difficulty = "expert") {
    // Sixteen passes give the events 1.0, 1.4, 2.0, 2.4 and so on up to 16.0 and 16.4. The
    // evidence counts asserted further down (16 of 32) rest on this total, so a change here
    // changes those strings too.
    std::vector<test::ChartNote> notes;
    for (int i = 0; i < 16; ++i) {
        notes.push_back({1 + i, 0});
        notes.push_back({1.4 + i, 1});
    }
    return test::chart_json({.charts = {{.difficulty = difficulty, .notes = notes}}});
}

// Thirty clarinet notes, 0.4 s each, starting 0.25 s from the nearest triad
// onset and at least 0.15 s from the events 0.4 s after them.
std::vector<test::MidiNote> clarinet_line() {
    // Semitones relative to MIDI note 72, so the line runs from 67 (step -5) to 84 (step 12).
    const int steps[] = {0,  2,  4,  5,  7,  9, 11, 12, 11, 9, 7, 5, 4, 2, 0,
                         -1, -3, -5, -3, -1, 0, 4,  7,  12, 7, 4, 0, 2, 5, 9};
    std::vector<test::MidiNote> line;
    for (std::size_t j = 0; j < std::size(steps); ++j) {
        // Note j starts at 0.25 + 0.5 j: the first at 0.25 s, the last (j = 29) at 14.75 s, ending
        // at 15.15 s. With a length of 0.4 s each note ends 0.1 s before the next begins, so
        // repeated pitches would still be separate notes.
        const double start = 0.25 + 0.5 * static_cast<double>(j);
        line.push_back({72 + steps[j], start, start + 0.4});
    }
    return line;
}

// A 44.1 kHz stereo WAV: the clarinet line on the first channel, the piano
// triads on the second (the separator stand-in's "other" stem). Rendered
// once; empty when it cannot be made.
const std::string& song_bytes() {
    // The lambda runs on the first call and its result is shared by the later ones. Its temporary
    // folder goes when it returns, so only the bytes in memory remain and each test writes its own
    // copy.
    static const std::string bytes = [] {
        TempDir dir;
        const auto left =
            audio::decode_file(test::render(dir.path(), "clarinet", clarinet_line(), 71, 44100));
        const auto right =
            audio::decode_file(test::render(dir.path(), "piano", test::triads(), 0, 44100));
        // The failure is passed on as an empty string instead of a test failure here, because this
        // runs inside a static initialiser; PolyRun::SetUp asserts that the string is not empty.
        if (!left || !right) {
            return std::string();
        }
        // Each pass adds one left and one right sample. The shorter part is filled up with silence
        // to the length of the longer one, since a missing sample would shift the channels against
        // each other from there on.
        const std::size_t frames = std::max(left->samples.size(), right->samples.size());
        std::vector<float> samples;
        for (std::size_t i = 0; i < frames; ++i) {
            samples.push_back(i < left->samples.size() ? left->samples[i] : 0.0F);
            samples.push_back(i < right->samples.size() ? right->samples[i] : 0.0F);
        }
        const auto wav = audio::wav_bytes16(samples, 2, 44100);
        return std::string(wav.begin(), wav.end());
    }();
    return bytes;
}

// Both files are written anew on each call, so a loop can call this again to restore a song that
// an earlier case spoiled. A side file already in the folder is left alone.
void make_song(const fs::path& folder, const std::string& chart = chart_text()) {
    write_file(folder / "song.wav", song_bytes());
    write_file(folder / "chart.json", chart);
}

// The notes of a written side file, with its whole text parsed.
struct SideFile {
    std::string text;
    core::json::Value doc;
    std::vector<test::HeardNote> notes;
};

// Text that does not parse is recorded as a test failure, not thrown: the result then has the raw
// text but no notes, so the caller's own checks fail as well. A document without a "notes" member
// also gives an empty list.
SideFile read_side(const fs::path& path) {
    SideFile side{.text = read_file(path), .doc = {}, .notes = {}};
    auto doc = core::json::parse<core::json::Value>(side.text);
    EXPECT_TRUE(doc) << side.text.substr(0, 200);
    if (!doc) {
        return side;
    }
    side.doc = std::move(*doc);
    if (const auto* notes = side.doc.find("notes")) {
        for (const auto& n : notes->array) {
            side.notes.push_back({n.find("s")->as_f64(), static_cast<int>(n.find("m")->as_f64()),
                                  static_cast<float>(n.find("a")->as_f64())});
        }
    }
    return side;
}

// `out` with the elapsed seconds of each success line (" in {} s →")
// written as "S": the one part of the line that depends on the machine.
std::string seconds_hidden(std::string out) {
    // The arrow takes three bytes in UTF-8, so the suffix is six bytes long; the comparison below
    // works on bytes, not on characters.
    const std::string_view arrow = " s \u2192";
    for (std::size_t at = out.find(" in "); at != std::string::npos; at = out.find(" in ", at)) {
        // Steps over " in " to the place where the digits should begin. The next search starts
        // from here as well, so the loop moves on even when nothing is replaced.
        at += 4;
        std::size_t end = at;
        while (end < out.size() && out[end] >= '0' && out[end] <= '9') {
            ++end;
        }
        // Both a digit and the arrow suffix are required, so " in " inside a folder name or
        // another message stays as it is. For example " in 12 s →" becomes " in S s →", while " in
        // the mix" is untouched.
        if (end > at && out.compare(end, arrow.size(), arrow) == 0) {
            out.replace(at, end - at, "S");
        }
    }
    return out;
}

// The most decimals any number after `key` (as in "\"s\":") has in `text`.
std::size_t most_decimals(const std::string& text, const std::string& key) {
    std::size_t most = 0;
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        // A number ends at the comma before the next member or at the brace that closes its
        // object. For "s":0.058, the cut text is 0.058: five characters with the point at index 1,
        // so 5 - 1 - 1 = 3 decimals.
        const std::size_t end = text.find_first_of(",}", at);
        const std::string number = text.substr(at + key.size(), end - at - key.size());
        const std::size_t point = number.find('.');
        // A whole number has no point and counts as zero decimals. The result is also zero when
        // the key does not occur, so an upper bound on it holds for a text without notes too.
        if (point != std::string::npos) {
            most = std::max(most, number.size() - point - 1);
        }
    }
    return most;
}

// ---------------------------------------------------------------- in-process

// A one-second sine as song.wav beside a chart naming it.
void make_sine_song(const fs::path& folder) {
    // At 44100 samples a second this is exactly one second of a 262 Hz tone with a peak of 0.3. It
    // needs no synthesiser, so the in-process tests run on machines where the PolyRun tests are
    // skipped.
    std::vector<float> samples(44100);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<float>(
            0.3 * std::sin(2.0 * std::numbers::pi * 262.0 * static_cast<double>(i) / 44100.0));
    }
    const auto wav = audio::wav_bytes16(samples, 1, 44100);
    write_file(folder / "song.wav", std::string(wav.begin(), wav.end()));
    write_file(folder / "chart.json", chart_text());
}

TEST(PolyCommand, NeedsAHomeForTheModelStore) {
    test::World homeless;
    // With no data directory there is nowhere to look for a model. The folder "d" is not created
    // by this test, yet the message is about the store: that check comes before the folder is
    // looked at. Status 2 means that the run did not start, where status 1 means that a folder
    // failed.
    homeless.data_dir.reset();
    const auto r = test::run_in_process({"poly", "--mix", "d"}, homeless);
    EXPECT_EQ(r.err, "no config directory on this platform; models cannot be stored\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
}

TEST(PolyCommand, FailsAFolderOnAModelThatAnswersWrongly) {
    struct Case {
        const char* file;
        std::string message;
    };
    // Each model file breaks one expectation about the network's answer: an output is absent, has
    // 171 frames where 172 are expected, has the wrong element type, or holds values outside the
    // range of an amplitude. The messages are compared in full, so their wording is part of the
    // contract.
    const std::vector<Case> cases = {
        {"transcriber_no_onset.onnx",
         "cannot transcribe: `basic-pitch` returned no `onset` output"},
        {"transcriber_short.onnx", "cannot transcribe: `basic-pitch` returned `note` with shape "
                                   "[1, 171, 88]; expected [1, 172, 88]"},
        {"transcriber_int_output.onnx",
         "cannot transcribe: model `basic-pitch` failed to run: output "
         "`StatefulPartitionedCall:3` is not a float tensor"},
        // Note posteriors of 1.5: one note from frame 5 to the last frame
        // examined (85 of a second's 86), whose amplitude no rounding brings
        // back into range.
        {"transcriber_over_one.onnx",
         "the transcription is not sane: note 0 is not a note: PolyNote { start_s: 0.058, "
         "end_s: 0.987, midi: 60, amplitude: 1.5 }"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir tmp;
        test::World world;
        world.data_dir = tmp / "data";
        // The broken model is installed under the name of the real network, so the command takes
        // its usual path through the registry and the data directory. World and folder are new in
        // each pass, so no model carries over into the next case.
        test::install_standin(world.models.registry, *world.data_dir, "basic-pitch", c.file);
        const fs::path song = tmp / "song";
        make_sine_song(song);
        // The existing side file makes --force necessary, and its content shows afterwards that a
        // failed transcription does not replace a result from an earlier run. The check for the
        // ".part" file shows that no half-written output stays behind either.
        write_file(song / "song.poly.json", "earlier");
        const auto r = test::run_in_process({"poly", "--mix", "--force", song.string()}, world);
        EXPECT_EQ(r.err, song.string() + ": " + c.message + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(read_file(song / "song.poly.json"), "earlier");
        EXPECT_FALSE(fs::exists(song / "song.poly.json.part"));
    }
}

// ---------------------------------------------------------------- the program

// The program run with HOME, TMPDIR and the search path of the test's
// choosing, the separator stand-in first on it unless told otherwise.
struct Runner {
    // Everything a run touches lies below this one folder: the home with the models, the temporary
    // directory, the songs and the separator's log. It is declared first, so it exists before the
    // constructor body uses it.
    TempDir tmp;
    std::string switches;
    bool with_separator = true;
    fs::path cwd;

    // The temporary directory has to exist before the program is pointed at it. The private folder
    // inside it is deliberately not made here: the program creates it, or a test plants something
    // in its place first.
    Runner() { fs::create_directories(tmpdir()); }

    fs::path home() const { return tmp / "home"; }
    fs::path tmpdir() const { return tmp / "tmp"; }
    fs::path songs() const { return tmp / "songs"; }
    fs::path log() const { return tmp / "runs.log"; }
    fs::path private_dir() const {
        // This must match the name the program chooses, which ends in the effective user id. The
        // tests that plant a folder or a link here, and the check of the scratch path, depend on
        // the two agreeing.
        return tmpdir() / ("tavelark-poly-" + std::to_string(::geteuid()));
    }
    fs::path model_file() const {
        return test::data_dir_under(home()) / "models" / "basic-pitch" / "model.onnx";
    }

    // The real network under the production record; false without it.
    bool install_model() const {
        const auto file = test::basic_pitch_file();
        if (!file) {
            return false;
        }
        fs::create_directories(model_file().parent_path());
        // Overwriting lets the network be installed over whatever model file is already in this
        // home. The copy leaves the shared original untouched when a test changes or removes the
        // home.
        fs::copy_file(*file, model_file(), fs::copy_options::overwrite_existing);
        return true;
    }

    test::ProcessResult operator()(const std::vector<std::string>& args) const {
        test::ProcessOptions options;
        options.env["HOME"] = home().string();
        options.env["TMPDIR"] = tmpdir().string();
        // The folder "none" is not created, so a search path naming only it finds no program at
        // all. This is how a machine without the separator is imitated, whatever is installed on
        // the real one.
        options.env["PATH"] = with_separator ? test::path_with_standin() : (tmp / "none").string();
        options.env["STANDIN_DEMUCS"] = switches;
        options.env["STANDIN_DEMUCS_LOG"] = log().string();
        options.cwd = cwd.string();
        // Under the leak checker the program loads ONNX Runtime, whose
        // suppressed leak would otherwise be reported on standard error.
        const char* lsan = std::getenv("LSAN_OPTIONS");
        // The addition goes after the caller's options, so settings already made in the
        // environment still reach the program. Without it a line about suppressed leaks could
        // appear on standard error, and the tests that expect that stream to be empty would fail.
        options.env["LSAN_OPTIONS"] =
            std::string(lsan != nullptr ? lsan : "") + ":print_suppressions=0";
        std::vector<std::string> all{"poly"};
        all.insert(all.end(), args.begin(), args.end());
        return test::run_cli(all, options);
    }

    // Every line the separator logged since the last call, "--help" probes
    // included.
    std::vector<std::string> logged() const {
        // Reading uses the log up: the file is removed, so the next call sees only what was logged
        // in between. A test that skips the call after one run finds those lines mixed with the
        // lines of the next. A missing log means that the separator was not called and gives an
        // empty list.
        std::vector<std::string> lines;
        if (fs::exists(log())) {
            std::istringstream in(read_file(log()));
            for (std::string line; std::getline(in, line);) {
                lines.push_back(line);
            }
            fs::remove(log());
        }
        return lines;
    }

    // The separation runs since the last call.
    std::vector<std::string> separations() const {
        // This goes through logged() and so empties the log as well; calling logged() right after
        // it returns nothing. Use logged() where even a probe would be wrong, and this where a
        // probe is allowed but a separation is not.
        std::vector<std::string> runs;
        for (const std::string& line : logged()) {
            if (line != "--help") {
                runs.push_back(line);
            }
        }
        return runs;
    }

    // What the private folder holds, by name.
    std::vector<std::string> private_entries() const {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code a private folder that does not exist gives an empty list instead of
        // an exception. An empty result therefore means either that the folder is empty or that it
        // was not created.
        for (const auto& entry : fs::directory_iterator(private_dir(), ec)) {
            names.push_back(entry.path().filename().string());
        }
        // Directory iteration has no fixed order; sorting makes the list comparable with a literal
        // one.
        std::ranges::sort(names);
        return names;
    }
};

// The folder a logged separation wrote its stems to ("-o {folder}").
fs::path output_of(const std::string& logged) {
    // The line is split at blanks and the word after the first "-o" is taken, so the folder's path
    // must not contain blanks. A line without "-o" gives an empty path, which is_own_output then
    // rejects.
    std::istringstream words(logged);
    for (std::string word; words >> word;) {
        if (word == "-o" && words >> word) {
            return word;
        }
    }
    return {};
}

// Whether `output` is "{private}/{safe}-XXXXXX/separation/stems": the
// stems folder of a separation in a folder of one run's own.
::testing::AssertionResult is_own_output(const fs::path& output, const fs::path& private_dir,
                                         const std::string& safe) {
    // Two steps up from the stems folder is the folder made for this run alone. For
    // ".../song-Ab12Cd/separation/stems" that is "song-Ab12Cd", whose parent must be the private
    // folder itself.
    const fs::path own = output.parent_path().parent_path();
    const std::string name = own.filename().string();
    // The 7 is the hyphen plus six characters that make the name unique: "song" has 4, so the
    // folder's name must have 11. The length matters because the prefix test alone would also
    // accept a longer name such as "song-b-Ab12Cd". The six characters themselves are not
    // examined.
    if (output.filename() != "stems" || output.parent_path().filename() != "separation" ||
        own.parent_path() != private_dir || !name.starts_with(safe + "-") ||
        name.size() != safe.size() + 7) {
        return ::testing::AssertionFailure() << output << " is not a run's own scratch folder";
    }
    return ::testing::AssertionSuccess();
}

TEST(PolyCommand, SaysTheModelIsMissingOrDamagedBeforeAskingForTheSeparator) {
    Runner run;
    const std::string hint = "`basic-pitch` is not installed \u2014 `tavelark-cli models install "
                             "basic-pitch` (0.2 MB, Apache-2.0)\n";
    const std::string damaged = "`basic-pitch` is damaged \u2014 `tavelark-cli models install "
                                "basic-pitch` (0.2 MB, Apache-2.0)\n";
    struct Case {
        const char* name;
        std::optional<std::string> model_bytes;
        std::vector<std::string> args;
    };
    // The arguments name folders that this test does not create, so a model message also proves
    // that the model is checked before the paths. The last case does the same for the listing of a
    // directory.
    const std::vector<Case> cases = {
        {"no model", std::nullopt, {"d"}},
        {"no model, the mix", std::nullopt, {"--mix", "d"}},
        {"a damaged model", "not the network", {"d"}},
        {"no model, a list that does not exist", std::nullopt, {"--all", "nowhere"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the home clears the model file of the case before, so that each case starts
        // with no model unless it writes its own.
        fs::remove_all(run.home());
        if (c.model_bytes) {
            write_file(run.model_file(), *c.model_bytes);
        }
        const auto r = run(c.args);
        EXPECT_EQ(r.err, c.model_bytes ? damaged : hint);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 2);
        // logged() is used here and not separations(), because even a "--help" probe would mean
        // that the separator was looked for before the model.
        EXPECT_TRUE(run.logged().empty()) << "the separator was asked";
    }
}

// The runs that need the real network, on the stereo song.
class PolyRun : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running. The synthesiser is asked for
        // first because the song is rendered with it; once it is known to be there, an empty song
        // is a failure and not a reason to skip.
        if (!test::has_fluidsynth()) {
            GTEST_SKIP() << test::no_fluidsynth;
        }
        // This puts the real network into the home of this test's own Runner, so the model check
        // passes in each test of the fixture and a later message comes from the step under test.
        if (!run.install_model()) {
            GTEST_SKIP() << test::basic_pitch_absent;
        }
        ASSERT_FALSE(song_bytes().empty());
    }

    Runner run;
};

TEST_F(PolyRun, TranscribesTheOtherStemAndCountsTheChordEvidence) {
    const fs::path song = run.songs() / "song";
    make_song(song);
    const auto r = run({song.string()});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    const SideFile side = read_side(song / "song.poly.json");
    EXPECT_EQ(side.text.find('\n'), std::string::npos);
    // The comparison with a literal start fixes the order of the leading members as well as their
    // values. The second raw string needs the delimiter x because its text contains a closing
    // parenthesis followed by a quote, which would end a plain one. The checksum comes from the
    // production record, so a new network needs no change here.
    const std::string head =
        fmt::format(R"({{"format":"tavelark.poly/1","model":"basic-pitch","model_sha256":"{}",)"
                    R"x("source":"other stem (htdemucs)","notes":[{{"s":)x",
                    ml::production_registry().basic_pitch.sha256);
    EXPECT_TRUE(side.text.starts_with(head)) << side.text.substr(0, 200);
    // Times are written to the millisecond at most. Shorter numbers are fine, which is why this is
    // an upper bound and not an exact count.
    EXPECT_LE(most_decimals(side.text, R"("s":)"), 3U);
    EXPECT_LE(most_decimals(side.text, R"("e":)"), 3U);
    for (const auto& n : side.doc.find("notes")->array) {
        const float a = static_cast<float>(n.find("a")->as_f64());
        // Amplitudes are checked by value and not by their digits: rounding to thousandths in
        // float arithmetic must give back the same float, as it does for 0.537.
        ASSERT_EQ(a, std::round(a * 1000.0F) / 1000.0F) << "amplitude " << a;
    }

    const auto triads = test::score(test::triads(), side.notes);
    // Of 48 notes at least 46 must be found, as 45 would be a recall of only 0.94.
    EXPECT_GE(triads.recall(), 0.95) << triads.matched << " of 48 triad notes";
    const auto clarinet = test::score(clarinet_line(), side.notes);
    // The clarinet is on the other channel, so finding its notes would mean that the mix was
    // transcribed and not the stem. Up to two chance matches among the 30 are tolerated.
    EXPECT_LE(clarinet.matched, 2U) << "clarinet notes in the other stem";

    // The note count is taken from the side file, so the message is checked against what was
    // really written, without fixing a number that depends on the network. The evidence part is
    // exact: 16 of 32 events is 50 %.
    EXPECT_EQ(seconds_hidden(r.out),
              fmt::format("song: {} notes from the other stem (htdemucs) in S s \u2192 "
                          "`song.poly.json`; chord evidence at 16 of 32 Expert events (50 %)\n",
                          side.notes.size()));

    // A failed run on "mps", then one on "cpu", both in a folder of this
    // run's own, which is gone afterwards.
    const auto runs = run.separations();
    ASSERT_EQ(runs.size(), 2U);
    const fs::path output = output_of(runs[0]);
    EXPECT_TRUE(is_own_output(output, run.private_dir(), "song"));
    // The separator is given mix.wav from the run's own folder, beside the stems folder, and not
    // the song file itself. Both attempts must name the same input and output and differ only in
    // the device.
    const fs::path input = output.parent_path() / "mix.wav";
    EXPECT_EQ(runs[0], fmt::format("--two-stems=other -n htdemucs -d mps -o {} {}", output.string(),
                                   input.string()));
    EXPECT_EQ(runs[1], fmt::format("--two-stems=other -n htdemucs -d cpu -o {} {}", output.string(),
                                   input.string()));
    EXPECT_TRUE(run.private_entries().empty());
}

TEST_F(PolyRun, TranscribesTheMixWithoutAskingForTheSeparator) {
    const fs::path song = run.songs() / "song";
    make_song(song);
    // The second pass removes the separator from the path altogether, which shows that the mix
    // neither needs it nor notices its absence. --force is needed below because the first pass
    // leaves a side file in the same folder.
    for (const bool with_separator : {true, false}) {
        SCOPED_TRACE(with_separator ? "the stand-in on the path" : "no separator at all");
        run.with_separator = with_separator;
        const auto r = run({"--mix", "--force", song.string()});
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(run.logged().empty()) << "the separator was asked";

        const SideFile side = read_side(song / "song.poly.json");
        EXPECT_EQ(side.doc.find("source")->string, "mix");
        // Both instruments must be heard here, unlike in the stem: at least 27 of the 30 clarinet
        // notes and 44 of the 48 triad notes. Together with the "source" member this shows that
        // the whole song was transcribed.
        const auto clarinet = test::score(clarinet_line(), side.notes);
        EXPECT_GE(clarinet.recall(), 0.9) << clarinet.matched << " of 30 clarinet notes";
        const auto triads = test::score(test::triads(), side.notes);
        EXPECT_GE(triads.recall(), 0.9) << triads.matched << " of 48 triad notes";
        EXPECT_EQ(seconds_hidden(r.out),
                  fmt::format("song: {} notes from the mix in S s \u2192 `song.poly.json`; chord "
                              "evidence at 16 of 32 Expert events (50 %)\n",
                              side.notes.size()));
    }
}

TEST_F(PolyRun, SkipsASongWithItsSideFileUnlessForced) {
    const fs::path song = run.songs() / "song";
    make_song(song);
    // The content is not valid JSON, yet the song is skipped: an existing side file is enough,
    // whatever it holds. A skip counts as success, hence status 0.
    write_file(song / "song.poly.json", "earlier");
    auto r = run({song.string()});
    EXPECT_EQ(r.out, "song: already has `song.poly.json`\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(song / "song.poly.json"), "earlier");
    EXPECT_TRUE(run.separations().empty());

    r = run({"--force", song.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("song: ")) << r.out;
    EXPECT_NE(read_file(song / "song.poly.json"), "earlier");
    EXPECT_FALSE(read_side(song / "song.poly.json").notes.empty());
}

TEST_F(PolyRun, WorksADirectoryOfSongFolders) {
    make_song(run.songs() / "a");
    make_song(run.songs() / "b", chart_text("hard"));
    // This folder has a song but no chart. It is reported and counted as failed, which makes the
    // status 1, but the two folders before it are still transcribed and keep their results.
    write_file(run.songs() / "c" / "song.wav", song_bytes());
    auto r = run({"--all", run.songs().string()});
    EXPECT_EQ(r.err,
              (run.songs() / "c").string() + ": no `chart.json` \u2014 legacy layout, skipped\n");
    EXPECT_EQ(r.status, 1);
    // The output is compared as a whole, so the order a, b, summary is part of the check. The
    // failed folder appears only on standard error and in the totals.
    EXPECT_EQ(seconds_hidden(r.out),
              fmt::format("a: {} notes from the other stem (htdemucs) in S s \u2192 "
                          "`song.poly.json`; chord evidence at 16 of 32 Expert events (50 %)\n"
                          // No Expert chart: no evidence part.
                          "b: {} notes from the other stem (htdemucs) in S s \u2192 "
                          "`song.poly.json`\n"
                          "3 folder(s), 1 failed\n",
                          read_side(run.songs() / "a" / "song.poly.json").notes.size(),
                          read_side(run.songs() / "b" / "song.poly.json").notes.size()));
    EXPECT_TRUE(fs::exists(run.songs() / "a" / "song.poly.json"));
    EXPECT_TRUE(fs::exists(run.songs() / "b" / "song.poly.json"));
    EXPECT_FALSE(fs::exists(run.songs() / "c" / "song.poly.json"));

    // One folder: no summary.
    const fs::path one = run.tmp / "one";
    make_song(one / "x");
    r = run({"--all", one.string()});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("x: ")) << r.out;
    // One line break means one line: the song's own, without the totals that follow when there are
    // several folders.
    EXPECT_EQ(std::ranges::count(r.out, '\n'), 1) << r.out;

    // An empty directory: nothing at all.
    fs::create_directories(run.tmp / "empty");
    r = run({"--all", (run.tmp / "empty").string()});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST_F(PolyRun, SaysWhenTheDirectoryCannotBeListedAfterItsChecks) {
    write_file(run.tmp / "file", "x");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool with_separator;
        std::string err;
    };
    const std::string missing = (run.tmp / "nowhere").string();
    const std::string file = (run.tmp / "file").string();
    // The cases fix the order of the checks. The same plain file gives the listing error when the
    // separator is present or not needed, but the separator message when it is needed and absent.
    // All of them end with status 2, because no folder was worked on.
    const std::vector<Case> cases = {
        {"a path that does not exist",
         {"--all", missing},
         true,
         "cannot list `" + missing + "`: No such file or directory (os error 2)\n"},
        {"a file",
         {"--all", file},
         true,
         "cannot list `" + file + "`: Not a directory (os error 20)\n"},
        {"the mix needs no separator",
         {"--all", "--mix", file},
         false,
         "cannot list `" + file + "`: Not a directory (os error 20)\n"},
        {"the separator is checked first",
         {"--all", file},
         false,
         "demucs is not installed \u2014 `pipx install demucs`, or `--mix` to transcribe "
         "the mix "
         "(bass, keys and voice will read as chord tones there)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run.with_separator = c.with_separator;
        const auto r = run(c.args);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 2);
    }
}

TEST_F(PolyRun, FailsAFolderWhoseSongCannotBeSeparatedOrRead) {
    const fs::path song = run.songs() / "song";
    struct Case {
        const char* name;
        std::string switches;
        bool audio;
        std::string message; // after "{folder}: "; a prefix when it ends in ": "
    };
    // The first three cases steer the separator through its switches; the last leaves it alone and
    // spoils the song. In the first, both devices are tried before the folder fails, as the
    // message says.
    const std::vector<Case> cases = {
        {"the separator fails", "exit1", true,
         "cannot separate: demucs could not separate the song (tried mps, cpu)"},
        {"the stem is missing", "missing=other", true,
         "cannot separate: demucs reported success but `other` is missing"},
        {"the stem is not audio", "garbled=other", true, "cannot read the stem: "},
        {"the song is not audio", "", false, "cannot decode: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each pass writes the song again, so a file spoiled by one case cannot affect the next.
        // The side file below is put back for the same reason.
        make_song(song);
        if (!c.audio) {
            write_file(song / "song.wav", "not audio at all");
        }
        write_file(song / "song.poly.json", "earlier");
        run.switches = c.switches;
        const auto r = run({"--force", song.string()});
        const std::string want = song.string() + ": " + c.message;
        // Where the expected message ends in a colon and a blank, the rest comes from the decoder
        // and is left open. The count of line breaks still ensures that the failure is reported on
        // a single line.
        if (c.message.ends_with(": ")) {
            EXPECT_TRUE(r.err.starts_with(want)) << r.err;
            EXPECT_EQ(std::ranges::count(r.err, '\n'), 1) << r.err;
        } else {
            EXPECT_EQ(r.err, want + "\n");
        }
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(read_file(song / "song.poly.json"), "earlier");
        // A failed folder must leave no scratch data either, whichever step it failed at.
        EXPECT_TRUE(run.private_entries().empty());
        (void)run.logged();
    }

    // No separator at all, and not the mix: the run does not start.
    run.with_separator = false;
    run.switches.clear();
    // The last case left a song that is not audio; with a good one back in place, only the absent
    // separator can stop this run. The result is status 2 and not 1, since the check comes before
    // the work on folders.
    make_song(song);
    const auto r = run({"--force", song.string()});
    EXPECT_EQ(r.err, "demucs is not installed \u2014 `pipx install demucs`, or `--mix` to "
                     "transcribe the mix (bass, keys and voice will read as chord tones there)\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(song / "song.poly.json"), "earlier");
}

// Whatever the path names, the scratch folder is one plain component in
// the private folder, and nothing outside it goes.
TEST_F(PolyRun, KeepsTheScratchFolderInsideThePrivateFolder) {
    const fs::path song = run.songs() / "a";
    make_song(song);
    fs::create_directories(song / "b");
    // The folder is made beforehand so that a sentinel can be planted in it. It needs mode 0700,
    // as the program refuses a private folder that others can enter.
    ASSERT_EQ(::mkdir(run.private_dir().c_str(), 0700), 0);
    // The sentinels stand where a wrongly built scratch path would lead: in the private folder
    // itself, in its parent, where ".." would end up, and beside the song folder. If cleaning up
    // removed one of these places, its sentinel would be gone.
    const std::vector<fs::path> sentinels = {run.tmpdir() / "sentinel", run.songs() / "sentinel",
                                             run.private_dir() / "sentinel"};
    for (const fs::path& sentinel : sentinels) {
        write_file(sentinel, "keep");
    }
    const std::string through_b = (song / "b" / "..").string();
    struct Case {
        std::string path;
        fs::path cwd;
        std::string label;
        std::string safe;
    };
    // All four paths name the same song folder. The label is what the output calls it, the last
    // member the start of the scratch folder's name: each dot becomes a hyphen, so ".." gives
    // "--", and a trailing slash is dropped. The third path depends on the temporary folder, so
    // its expected name is computed.
    const std::vector<Case> cases = {
        {".", song, ".", "-"},
        {"..", song / "b", "..", "--"},
        {through_b, {}, through_b, core::safe_name(through_b)},
        {song.string() + "/", {}, "a", "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        run.cwd = c.cwd;
        // The first case already writes a side file to the shared song folder, so the later ones
        // would be skipped without --force, and no separation would be logged.
        const auto r = run({"--force", c.path});
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out.starts_with(c.label + ": ")) << r.out;
        EXPECT_NE(r.out.find(" notes from the other stem (htdemucs) "), std::string::npos) << r.out;
        const auto runs = run.separations();
        ASSERT_FALSE(runs.empty());
        EXPECT_TRUE(is_own_output(output_of(runs[0]), run.private_dir(), c.safe)) << runs[0];
        // The third case feeds a whole absolute path into the name; the limit of 64 characters
        // keeps even a long path usable as one component.
        EXPECT_LE(c.safe.size(), 64U);
        for (const fs::path& sentinel : sentinels) {
            EXPECT_EQ(read_file(sentinel), "keep") << sentinel;
        }
        EXPECT_TRUE(fs::is_regular_file(song / "song.wav"));
        EXPECT_TRUE(fs::is_regular_file(song / "chart.json"));
        EXPECT_TRUE(fs::is_directory(song / "b"));
        // The private folder itself stays, along with whatever was there before the run; only the
        // run's own folder is removed from it.
        EXPECT_EQ(run.private_entries(), std::vector<std::string>{"sentinel"});
    }
}

TEST_F(PolyRun, RefusesAPrivateFolderThatIsNotPrivate) {
    make_song(run.songs() / "a");
    make_song(run.songs() / "b");
    const fs::path victim = run.tmp / "victim";
    write_file(victim / "precious", "keep");
    struct Case {
        const char* name;
        std::function<bool()> plant; // false: cannot be set up here
    };
    const std::vector<Case> cases = {
        {"a link to another folder",
         [&] {
             fs::create_directory_symlink(victim, run.private_dir());
             return true;
         }},
        {"another user's folder",
         [&] {
             // Only root can give a folder away to another user, so this case is passed over
             // elsewhere; the other two run for every user.
             if (::geteuid() != 0) {
                 return false;
             }
             // The owner is the only thing wrong with this folder: its mode is set to 0700, so a
             // refusal cannot be due to the permissions.
             fs::create_directory(run.private_dir());
             ::chmod(run.private_dir().c_str(), 0700);
             return ::chown(run.private_dir().c_str(), 65534, 65534) == 0;
         }},
        {"this user's folder open to others",
         [&] {
             fs::create_directory(run.private_dir());
             // The mode is set explicitly because the one given at creation depends on the umask,
             // and a strict umask would leave the folder private after all.
             return ::chmod(run.private_dir().c_str(), 0755) == 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This clears what the case before planted. For a link only the link itself is removed,
        // not the folder it points at, so the victim lasts through all cases.
        fs::remove_all(run.private_dir());
        if (!c.plant()) {
            continue;
        }
        struct stat before {};
        // lstat describes the link itself where stat would describe its target, so the comparison
        // afterwards also notices a link that was replaced by a real folder.
        ASSERT_EQ(::lstat(run.private_dir().c_str(), &before), 0);
        auto r = run({"--all", "--force", run.songs().string()});
        const std::string why = fmt::format("cannot separate: creating the scratch "
                                            "directory: `{}` is not a folder private to "
                                            "this user",
                                            run.private_dir().string());
        // The refusal is met anew for each folder, so both are reported and the run goes on to its
        // summary. It is a failure of the folders, status 1, and not of the start.
        EXPECT_EQ(r.err, fmt::format("{}: {}\n{}: {}\n", (run.songs() / "a").string(), why,
                                     (run.songs() / "b").string(), why));
        EXPECT_EQ(r.out, "2 folder(s), 2 failed\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(run.separations().empty());
        struct stat after {};
        ASSERT_EQ(::lstat(run.private_dir().c_str(), &after), 0);
        // The program must neither repair nor take over what it finds: mode, type and owner are
        // the same as before the run.
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(read_file(victim / "precious"), "keep");
        std::vector<fs::path> inside;
        for (const auto& entry : fs::directory_iterator(victim)) {
            inside.push_back(entry.path().filename());
        }
        // With the link planted, anything written through it would appear here beside the one
        // known file.
        EXPECT_EQ(inside, std::vector<fs::path>{"precious"});

        // The planted folder is still in place. The mix needs no separation and so no private
        // folder, and the same songs now succeed.
        r = run({"--all", "--force", "--mix", run.songs().string()});
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("2 folder(s), 0 failed\n"), std::string::npos) << r.out;
    }
}

// A link planted in the private folder under the song's name is not where
// the run separates: it and what it points at stay as they were.
TEST_F(PolyRun, LeavesALinkPlantedInThePrivateFolderAlone) {
    const fs::path song = run.songs() / "song";
    make_song(song);
    ASSERT_EQ(::mkdir(run.private_dir().c_str(), 0700), 0);
    const fs::path victim = run.tmp / "victim";
    write_file(victim / "precious", "keep");
    // The link bears exactly the name that the song's folder would have without its unique ending.
    // A run that used the plain name would write its stems into the victim.
    fs::create_directory_symlink(victim, run.private_dir() / "song");
    const auto r = run({song.string()});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(fs::is_regular_file(song / "song.poly.json"));
    const auto runs = run.separations();
    ASSERT_FALSE(runs.empty());
    // The separation took place in a folder with a unique ending, next to the link and not through
    // it.
    EXPECT_TRUE(is_own_output(output_of(runs[0]), run.private_dir(), "song")) << runs[0];
    EXPECT_TRUE(fs::is_symlink(run.private_dir() / "song"));
    EXPECT_EQ(read_file(victim / "precious"), "keep");
    // Only the link is left: the run's own folder was cleaned up, and the cleaning did not extend
    // to its neighbour.
    EXPECT_EQ(run.private_entries(), std::vector<std::string>{"song"});
}

} // namespace
} // namespace tavelark::cli
