// The vocals command through the built program with the separator stand-in
// first on the search path.

#include "audio/decode.hpp"
#include "audio/stems.hpp"
#include "audio/wav.hpp"
#include "chart/vocals.hpp"
#include "core/sha256.hpp"
#include "support/chart_fixtures.hpp"
#include "support/env.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <sstream>
#include <thread>

namespace tavelark::cli {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The audio name goes into the chart as given, so a test can name a file that is not there
// (`gone.wav`) or one reached through a link (`sub/song.wav`).
std::string chart_naming(const std::string& audio) {
    return test::chart_json(
        {.artist = "A", .audio = audio, .bpm = "120.0", .offset_s = "0.0", .spaced = true});
}

// A stereo song at 44.1 kHz: on the left a voice (three partials) singing
// MIDI `first` then `second` (57 then 60 unless told) for half a second each
// from 0.3 s, on the right a hum. `variant` shifts the hum so that the bytes
// (and the digest) differ.
audio::Channels sung_song(int variant = 0, double first = 57.0, double second = 60.0) {
    audio::Channels song;
    song.channels = 2;
    song.sample_rate = 44100;
    // The phase is carried from sample to sample instead of being computed from `t`, so the wave
    // runs on without a jump when the pitch changes at 0.8 s.
    double phase = 0.0;
    for (int i = 0; i < 44100 * 2; ++i) {
        const double t = i / 44100.0;
        float voice = 0.0F;
        // The ranges are half-open: the voice is silent for the first 0.3 s and the last 0.7 s of
        // the two seconds, and the sample at 0.8 s already belongs to the second note.
        if (t >= 0.3 && t < 1.3) {
            const double midi = t < 0.8 ? first : second;
            // MIDI 57 gives 440 * 2^(-12/12) = 220 Hz and MIDI 60 gives 440 * 2^(-9/12), about
            // 261.6 Hz. Dividing by the sample rate turns the frequency into the phase step of one
            // sample.
            phase += 2.0 * std::numbers::pi * 440.0 * std::exp2((midi - 69.0) / 12.0) / 44100.0;
            // The sum of the partials cannot pass 0.3 * (1 + 1/2 + 1/3) = 0.55, so the samples
            // stay inside full scale when they are written as 16-bit.
            voice = static_cast<float>(
                0.3 * (std::sin(phase) + std::sin(2 * phase) / 2 + std::sin(3 * phase) / 3));
        }
        // Samples are interleaved, left before right in each frame; swapping the two pushes would
        // move the voice to the other channel.
        song.samples.push_back(voice);
        song.samples.push_back(
            static_cast<float>(0.1 * std::sin(2.0 * std::numbers::pi * (50.0 + variant) * t)));
    }
    return song;
}

// Returns void because ASSERT_TRUE leaves by a bare `return`. A failed write therefore ends only
// this helper, and the calling test carries on with an incomplete song folder.
void write_song(const fs::path& folder, int variant = 0, double first = 57.0,
                double second = 60.0) {
    write_file(folder / "chart.json", chart_naming("song.wav"));
    ASSERT_TRUE(
        audio::write_wav16(folder / "song.wav", sung_song(variant, first, second), ::getpid()));
}

// Runs the program with the stand-in on the path (or none) and its switches.
// Spawned: the body uses the real PATH and TMPDIR, and the separator the real environment.
struct Runner {
    TempDir tmp;
    std::string switches;
    bool with_separator = true;

    // Only reads the members and builds its options locally, which lets several threads call the
    // same Runner at once.
    test::ProcessResult operator()(const std::vector<std::string>& args) const {
        test::ProcessOptions options;
        // Without the separator the search path is the single folder `none`, which nothing here
        // creates, so a separator installed on the machine is not found either.
        options.env["PATH"] = with_separator ? test::path_with_standin() : (tmp / "none").string();
        options.env["STANDIN_DEMUCS"] = switches;
        options.env["STANDIN_DEMUCS_LOG"] = (tmp / "runs.log").string();
        options.env["TMPDIR"] = tmp.path().string();
        std::vector<std::string> all{"vocals"};
        all.insert(all.end(), args.begin(), args.end());
        return test::run_cli(all, options);
    }
    // The separation runs since the last call (the --help probes left out).
    std::vector<std::string> separations() const {
        std::vector<std::string> out;
        // No log means that nothing ran, which gives an empty list and not an error.
        if (fs::exists(tmp / "runs.log")) {
            std::istringstream in(read_file(tmp / "runs.log"));
            for (std::string line; std::getline(in, line);) {
                if (line != "--help") {
                    out.push_back(line);
                }
            }
            // Reading uses up the log even though the method is const. Some tests call it just for
            // this effect, to drop earlier runs before the one whose separations they count.
            fs::remove(tmp / "runs.log");
        }
        return out;
    }
    fs::path scratch_root() const {
        // Must match the path the program builds from TMPDIR and its effective user id; the child
        // runs as the same user, so for user 1000 both arrive at `tavelark-vocals-1000`.
        return tmp / ("tavelark-vocals-" + std::to_string(::geteuid()));
    }
    // Whether the private folder holds nothing: each run's own folder goes.
    bool scratch_root_is_empty() const { return fs::is_empty(scratch_root()); }
};

// The folder a logged separation ran in: the separator's output folder
// ("-o {scratch}/stems") without its last part.
fs::path scratch_of(const std::string& logged) {
    // Words are split at white space, so this works only while the logged output folder has no
    // spaces in it. `-o /t/s-Ab12Cd/separation/stems` gives `/t/s-Ab12Cd/separation`.
    std::istringstream words(logged);
    for (std::string word; words >> word;) {
        // The second read moves on to the value after `-o`; if `-o` is the last word the read
        // fails and the loop ends.
        if (word == "-o" && words >> word) {
            return fs::path(word).parent_path();
        }
    }
    // An empty path has an empty file name, so `is_own_scratch` turns it down instead of taking it
    // for a folder.
    return {};
}

// Whether `scratch` is the separation folder inside a folder of one run's
// own in the private folder `root`: "{root}/{safe}-XXXXXX/separation".
::testing::AssertionResult is_own_scratch(const fs::path& scratch, const fs::path& root,
                                          const std::string& safe) {
    // The name of the run's own folder, one level above `separation`. The seven extra characters
    // checked below are the dash and the six that differ from run to run: for `s` the name must be
    // 1 + 7 = 8 long.
    const std::string own = scratch.parent_path().filename().string();
    if (scratch.filename() != "separation" || scratch.parent_path().parent_path() != root ||
        !own.starts_with(safe + "-") || own.size() != safe.size() + 7) {
        return ::testing::AssertionFailure() << scratch << " is not a run's own scratch folder";
    }
    return ::testing::AssertionSuccess();
}

// The steps build on one another in a single song folder: each run finds the stems, manifest and
// chart the last one left, so reordering them changes the expected lines.
TEST(VocalsCommand, ChartsASungSongAndReusesWhatIsOnDisk) {
    TempDir lib;
    const fs::path song = lib / "My Song";
    write_song(song);
    Runner run;

    auto r = run({song.string()});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "My Song: 2 notes in 1 phrases, 57-60 MIDI\n");
    EXPECT_EQ(r.status, 0);
    // Also empties the log, so the checks for an empty list further down speak only of the runs
    // made after this point.
    EXPECT_EQ(run.separations().size(), 2u); // mps fails as on Linux, then cpu
    const auto manifest = audio::read_manifest(song / "song.wav");
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->state.tag, audio::StemState::Tag::Ready);
    EXPECT_EQ(manifest->separator, "demucs htdemucs (cpu)");
    EXPECT_TRUE(fs::is_regular_file(song / "song.stems" / "vocals.wav"));
    EXPECT_TRUE(fs::is_regular_file(song / "song.stems" / "instrumental.wav"));
    EXPECT_TRUE(fs::is_regular_file(song / "song.stems" / "instrumental.loudness.json"));
    const auto chart = chart::load_vocals(song / "song.vocals.json");
    ASSERT_TRUE(chart);
    // The chart carries the digest of the audio it was made from; this link is what lets the last
    // part of the test see the chart as stale.
    EXPECT_EQ(chart->audio_sha256,
              *core::sha256_file(song / "song.wav", audio::audio_file_size_limit));
    EXPECT_EQ(chart->provenance.separator, "demucs htdemucs (cpu)");
    EXPECT_FALSE(chart->provenance.aligner);
    // The scratch folder goes after the song; its private parent stays.
    EXPECT_TRUE(fs::is_directory(run.scratch_root()));
    // Asked only after the folder is known to exist, because `fs::is_empty` throws for a missing
    // path.
    EXPECT_TRUE(run.scratch_root_is_empty());

    // A plain run stops at the existing chart: it prints the stored note count and starts no
    // separation.
    r = run({song.string()});
    EXPECT_EQ(r.out, "My Song: already charted (2 notes)\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(run.separations().empty());

    // `--force` charts again but does not separate again while the stems on disk still fit the
    // song, which the `[kept stems]` ending tells.
    r = run({song.string(), "--force"});
    EXPECT_EQ(r.out, "My Song: 2 notes in 1 phrases, 57-60 MIDI [kept stems]\n");
    EXPECT_TRUE(run.separations().empty());

    r = run({song.string(), "--status"});
    EXPECT_EQ(r.out, "My Song: stems ready, 2 kept, chart 2 notes\n");
    EXPECT_EQ(r.status, 0);

    // Deleted stems still count in the status; a run separates again.
    fs::remove(song / "song.stems" / "vocals.wav");
    EXPECT_EQ(run({song.string(), "--status"}).out,
              "My Song: stems ready, 2 kept, chart 2 notes\n");
    EXPECT_EQ(run({song.string(), "--force"}).out, "My Song: 2 notes in 1 phrases, 57-60 MIDI\n");
    EXPECT_EQ(run.separations().size(), 2u);

    // Kept stems that yield no phrase are reported as such; the manifest
    // stays ready, so the next run reads them again.
    audio::Channels noise;
    noise.channels = 2;
    noise.sample_rate = 44100;
    // A fixed start value and unsigned arithmetic, which wraps by definition, make the same noise
    // on every run and platform.
    std::uint32_t state = 1;
    // Two seconds of 44,100 frames with two channels are 176,400 values; left and right take turns
    // drawing from the same sequence.
    for (int i = 0; i < 2 * 44100 * 2; ++i) {
        state = state * 1664525u + 1013904223u;
        // Dropping the low eight bits leaves 24, which a float holds exactly. Dividing by 2^24
        // gives 0 up to but not including 1, and the rest maps that to -0.25 up to 0.25.
        noise.samples.push_back((static_cast<float>(state >> 8) / 16777216.0F - 0.5F) * 0.5F);
    }
    ASSERT_TRUE(audio::write_wav16(song / "song.stems" / "vocals.wav", noise, ::getpid()));
    // Only the vocal stem was replaced, so the manifest still matches the song and the run reads
    // the noise as a kept stem.
    EXPECT_EQ(run({song.string(), "--force"}).out,
              "My Song: vocals found but none clear enough to chart [kept stems]\n");
    EXPECT_TRUE(run.separations().empty());
    EXPECT_EQ(audio::read_manifest(song / "song.wav")->state.tag, audio::StemState::Tag::Ready);

    // A changed audio file makes both stale.
    ASSERT_TRUE(audio::write_wav16(song / "song.wav", sung_song(1), ::getpid()));
    // The new hum at 51 Hz changes the digest but not the notes, so the old chart and stems are
    // still listed, now as stale, and the song is queued.
    EXPECT_EQ(run({song.string(), "--status"}).out,
              "My Song: stems ready (stale), 2 kept, chart 2 notes (stale), queued\n");
    // The same files without a separator: the song stays stale but loses `queued`, since stale
    // stems cannot be renewed without one.
    run.with_separator = false;
    EXPECT_EQ(run({song.string(), "--status"}).out,
              "My Song: stems ready (stale), 2 kept, chart 2 notes (stale)\n");
}

TEST(VocalsCommand, ReportsEachOutcomeOfTheSeparation) {
    struct Case {
        const char* name;
        std::string switches;
        std::string out;
        std::string err;
        int status;
        // Left empty for retryable failures, because a second run would separate again and fail
        // the check for an empty log; empty skips that run.
        std::string again; // the next plain run's line
        // Expected from `--status` after the runs above; empty skips the check.
        std::string status_line;
    };
    const Case cases[] = {
        {"instrumental", "silent-vocals", "s: instrumental, nothing to sing\n", "", 0,
         "s: instrumental (settled; --force to re-run)\n",
         "s: stems instrumental, 0 kept, chart none\n"},
        {"no clear vocals", "noise-vocals", "s: vocals found but none clear enough to chart\n", "",
         0, "s: no clear vocals (settled; --force to re-run)\n",
         "s: stems no clear vocals, 2 kept, chart none\n"},
        {"separator fails", "exit1", "",
         "s: demucs could not separate the song (tried mps, cpu), retryable\n", 1, "",
         "s: stems failed, 0 kept, chart none, queued\n"},
        {"a stem missing", "missing=drums", "",
         "s: demucs reported success but `drums` is missing, retryable\n", 1, "",
         "s: stems failed, 0 kept, chart none, queued\n"},
        {"a folder for a stem", "folder=vocals", "",
         "s: demucs reported success but `vocals` is missing, retryable\n", 1, "", ""},
        {"a flood on both outputs", "flood", "s: 2 notes in 1 phrases, 57-60 MIDI\n", "", 0,
         "s: already charted (2 notes)\n", "s: stems ready, 2 kept, chart 2 notes\n"},
        {"mps works", "mps-ok", "s: 2 notes in 1 phrases, 57-60 MIDI\n", "", 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new library and Runner for each case, so no manifest, chart or log carries over from
        // the case before.
        TempDir lib;
        write_song(lib / "s");
        Runner run;
        run.switches = c.switches;
        const auto r = run({(lib / "s").string()});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        if (!c.again.empty()) {
            // Drops the first run's entries, so the check after the second run proves that this
            // one did not separate.
            run.separations();
            EXPECT_EQ(run({(lib / "s").string()}).out, c.again);
            EXPECT_TRUE(run.separations().empty());
        }
        if (!c.status_line.empty()) {
            EXPECT_EQ(run({(lib / "s").string(), "--status"}).out, c.status_line);
        }
    }
}

// Here the separation itself succeeds and the failure comes later, while the backing is summed
// from the stems, so the program must undo its scratch work and still record the outcome.
TEST(VocalsCommand, RecordsStemsThatCannotBeKeptAsARetryableFailure) {
    TempDir lib;
    write_song(lib / "s");
    Runner run;
    run.switches = "garbled=drums";
    const auto r = run({(lib / "s").string()});
    const auto runs = run.separations();
    // Stops the test if nothing was logged, as `back()` on an empty vector is undefined.
    ASSERT_FALSE(runs.empty());
    const fs::path scratch = scratch_of(runs.back());
    EXPECT_TRUE(is_own_scratch(scratch, run.scratch_root(), "s"));
    // The path has to be built from the log because part of the run's folder name differs each
    // time, and the error message quotes the whole path.
    const std::string drums = (scratch / "stems" / "htdemucs" / "mix" / "drums.wav").string();
    const std::string reason = "cannot keep the stems: summing the backing: reading `drums`: "
                               "cannot decode `" +
                               drums + "`: ";
    // What follows the path is the decoder's own wording, so only the start and the ending of the
    // message are compared.
    EXPECT_TRUE(r.err.starts_with("s: " + reason)) << r.err;
    EXPECT_TRUE(r.err.ends_with(", retryable\n")) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    const auto manifest = audio::read_manifest(lib / "s" / "song.wav");
    ASSERT_TRUE(manifest);
    // A failed manifest names the separator without a device, unlike the ready one, which ends in
    // `(cpu)`.
    EXPECT_EQ(manifest->separator, "demucs htdemucs");
    EXPECT_EQ(manifest->state.tag, audio::StemState::Tag::Failed);
    EXPECT_TRUE(manifest->state.retryable);
    EXPECT_TRUE(manifest->state.reason.starts_with(reason)) << manifest->state.reason;
    EXPECT_TRUE(manifest->stems.empty());
    // The vocal stem written before the failure stays, unlisted; the
    // scratch folder goes.
    EXPECT_TRUE(fs::is_regular_file(lib / "s" / "song.stems" / "vocals.wav"));
    EXPECT_TRUE(run.scratch_root_is_empty());
    EXPECT_FALSE(fs::exists(lib / "s" / "song.vocals.json"));
    EXPECT_EQ(run({(lib / "s").string(), "--status"}).out,
              "s: stems failed, 0 kept, chart none, queued\n");
}

TEST(VocalsCommand, SettledSongsRunAgainOnlyWithForce) {
    TempDir lib;
    write_song(lib / "s");
    Runner run;
    run.switches = "silent-vocals";
    EXPECT_EQ(run({(lib / "s").string()}).out, "s: instrumental, nothing to sing\n");
    // Drops the log of the first run, so the two separations counted below belong to the forced
    // run.
    run.separations();
    run.switches = "";
    EXPECT_EQ(run({(lib / "s").string(), "--force"}).out, "s: 2 notes in 1 phrases, 57-60 MIDI\n");
    EXPECT_EQ(run.separations().size(), 2u);

    // A retryable failure is tried again; so is a missing separator.
    TempDir other;
    write_song(other / "t");
    // The manifest holds the song's real digest, so it describes the current audio and is not
    // taken for a stale one. The state alone decides whether the song runs again.
    write_file(
        other / "t" / "song.stems.json",
        audio::manifest_json(audio::StemManifest::create(
            *core::sha256_file(other / "t" / "song.wav", audio::audio_file_size_limit),
            "demucs htdemucs",
            audio::StemState{
                .tag = audio::StemState::Tag::NeedsSeparator, .reason = {}, .retryable = false})));
    // Status is asked before the run, because the run replaces the manifest written by hand.
    EXPECT_EQ(run({(other / "t").string(), "--status"}).out,
              "t: stems separator missing, 0 kept, chart none, queued\n");
    EXPECT_EQ(run({(other / "t").string()}).out, "t: 2 notes in 1 phrases, 57-60 MIDI\n");

    write_song(other / "u");
    run.switches = "exit1";
    EXPECT_EQ(run({(other / "u").string()}).status, 1);
    run.separations();
    // With the cause of the failure gone, a plain run without `--force` is enough to bring the
    // song to a chart.
    run.switches = "";
    EXPECT_EQ(run({(other / "u").string()}).out, "u: 2 notes in 1 phrases, 57-60 MIDI\n");
    EXPECT_EQ(run.separations().size(), 2u);

    // A failure that cannot be helped by running again is settled.
    write_song(other / "v");
    // The last argument of `failed` marks the failure as not retryable, the one difference that
    // turns a failed song into a settled one.
    write_file(
        other / "v" / "song.stems.json",
        audio::manifest_json(audio::StemManifest::create(
            *core::sha256_file(other / "v" / "song.wav", audio::audio_file_size_limit),
            "demucs htdemucs", audio::StemState::failed("cannot decode the song: x", false))));
    const auto settled = run({(other / "v").string()});
    EXPECT_EQ(settled.out, "v: failed (settled; --force to re-run)\n");
    // Leaving a settled song alone counts as success, though the recorded state is a failure.
    EXPECT_EQ(settled.status, 0);
    EXPECT_TRUE(run.separations().empty());
}

TEST(VocalsCommand, WithoutTheSeparatorChangesNothing) {
    TempDir lib;
    write_song(lib / "a");
    write_song(lib / "b");
    Runner run;
    run.with_separator = false;
    auto r = run({(lib / "a").string()});
    EXPECT_EQ(r.out, "demucs is not installed - `pipx install demucs`\n"
                     "nothing was analysed; the songs are unchanged and still playable.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    r = run({lib.path().string(), "--all"});
    EXPECT_EQ(r.status, 1);
    // Neither the single run nor the one over the library may leave a manifest; otherwise the
    // status below would no longer say `not separated`.
    EXPECT_FALSE(fs::exists(lib / "a" / "song.stems.json"));
    EXPECT_FALSE(fs::exists(lib / "a" / "song.vocals.json"));
    EXPECT_FALSE(fs::exists(run.scratch_root()));

    // Status needs no separator and exits with 0, where the runs above exit with 1.
    r = run({lib.path().string(), "--all", "--status"});
    EXPECT_EQ(r.out, "a: stems not separated, 0 kept, chart none\n"
                     "b: stems not separated, 0 kept, chart none\n"
                     "\n2 song(s), 0 could not be read\n");
    EXPECT_EQ(r.status, 0);
    // Without a separator only a retryable failure is queued.
    write_file(lib / "b" / "song.stems.json",
               audio::manifest_json(audio::StemManifest::create(
                   *core::sha256_file(lib / "b" / "song.wav", audio::audio_file_size_limit),
                   "demucs htdemucs",
                   audio::StemState::failed("demucs could not separate the song (tried mps, cpu)",
                                            true))));
    EXPECT_EQ(run({(lib / "b").string(), "--status"}).out,
              "b: stems failed, 0 kept, chart none, queued\n");
    // Nothing on disk changes for `a`; it becomes queued just because a separator can now be
    // found.
    run.with_separator = true;
    EXPECT_EQ(run({(lib / "a").string(), "--status"}).out,
              "a: stems not separated, 0 kept, chart none, queued\n");
}

TEST(VocalsCommand, WorksALibraryAndCountsFailures) {
    TempDir lib;
    write_song(lib / "c");
    // Written after `c`, yet expected before it: the library is worked in name order and not in
    // the order of creation.
    write_song(lib / "a");
    // Has a chart but no audio, so it counts both as a song and as one that could not be read.
    write_file(lib / "b" / "chart.json", chart_naming("gone.wav"));
    write_file(lib / "not a song" / "notes.txt", "x");
    fs::create_directories(lib / "d" / "chart.json"); // a folder, not a chart
    Runner run;
    auto r = run({lib.path().string(), "--all"});
    // The three songs are `a`, `b` and `c`; the folder without a chart and `d`, whose `chart.json`
    // is a folder, are not counted. The failure of `b` does not stop `c`.
    EXPECT_EQ(r.out, "a: 2 notes in 1 phrases, 57-60 MIDI\n"
                     "c: 2 notes in 1 phrases, 57-60 MIDI\n"
                     "\n3 song(s), 1 could not be read\n");
    EXPECT_EQ(r.err, "b: cannot hash the audio: No such file or directory\n");
    EXPECT_EQ(r.status, 1);

    fs::remove_all(lib / "b");
    r = run({lib.path().string(), "--all"});
    EXPECT_EQ(r.out, "a: already charted (2 notes)\nc: already charted (2 notes)\n"
                     "\n2 song(s), 0 could not be read\n");
    EXPECT_EQ(r.status, 0);

    TempDir empty;
    write_file(empty / "x" / "notes.txt", "x");
    r = run({empty.path().string(), "--all"});
    EXPECT_EQ(r.err, "no song folders under `" + empty.path().string() + "`\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    r = run({(lib / "a" / "song.wav").string(), "--all"});
    EXPECT_EQ(r.status, 1);

    // A folder without a chart fails with the legacy-layout message.
    write_file(empty / "x" / "song.wav", "x");
    // The same folder that `--all` passed over without naming it is an error when it is given by
    // itself.
    r = run({(empty / "x").string()});
    EXPECT_EQ(r.err, "x: no `chart.json` — legacy layout, skipped\n");
    EXPECT_EQ(r.status, 1);
}

TEST(VocalsCommand, NamesScratchFoldersSafely) {
    TempDir lib;
    // `Ü` and `ï` take two bytes each in UTF-8, yet each becomes one dash in the expected name, as
    // do the spaces and the dot.
    const std::string name = "Ünïcode song.v2 " + std::string(80, 'x');
    write_song(lib / name);
    Runner run;
    run.switches = "exit1";
    // The failed separation leaves nothing in the scratch folder; the name
    // shows in the log of the stand-in's runs.
    (void)run({(lib / name).string()});
    const auto runs = run.separations();
    ASSERT_EQ(runs.size(), 2u);
    // The part before the x's has 16 characters, so 48 of the 80 x's are left and the safe name
    // ends at 64.
    const std::string safe = "-n-code-song-v2-" + std::string(48, 'x');
    EXPECT_TRUE(is_own_scratch(scratch_of(runs[0]), run.scratch_root(), safe)) << runs[0];
    EXPECT_EQ(scratch_of(runs[1]), scratch_of(runs[0])) << "one folder for both devices";
    EXPECT_TRUE(run.scratch_root_is_empty());
}

// Songs in folders of the same name, worked at the same time, each
// separate in a folder of their own and keep their own singer's notes.
TEST(VocalsCommand, RunsAtOnceOnSameNamedFoldersKeepTheirOwnNotes) {
    struct Singer {
        std::string dir;
        double first;
        double second;
        std::string line;
    };
    // The two pitch pairs share no note, so stems or charts swapped between the runs show up in
    // both the printed line and the targets.
    const Singer singers[] = {
        {"low", 57.0, 60.0, "song: 2 notes in 1 phrases, 57-60 MIDI\n"},
        {"high", 64.0, 67.0, "song: 2 notes in 1 phrases, 64-67 MIDI\n"},
    };
    TempDir lib;
    Runner run; // one temporary folder for every run
    // A clash between two runs depends on timing, so one pair that goes well would prove little.
    constexpr int pairs = 20;
    for (int pair = 0; pair < pairs; ++pair) {
        SCOPED_TRACE(pair);
        std::vector<std::thread> runs;
        // Sized before the threads start, so each one writes to its own element and the vector
        // never moves beneath them.
        std::vector<test::ProcessResult> results(std::size(singers));
        for (std::size_t i = 0; i < std::size(singers); ++i) {
            // The path ends in `song` for both singers, which gives both runs the same readable
            // part in their scratch folder's name.
            const fs::path song = lib / singers[i].dir / std::to_string(pair) / "song";
            write_song(song, pair, singers[i].first, singers[i].second);
            // `i` and `song` are copied because they change or end with this pass of the loop;
            // `results` and `run` outlive the threads and are taken by reference.
            runs.emplace_back([&, i, song] { results[i] = run({song.string()}); });
        }
        // Joining comes before the results are read, and before the vector goes: destroying a
        // thread that was not joined ends the whole program.
        for (std::thread& t : runs) {
            t.join();
        }
        for (std::size_t i = 0; i < std::size(singers); ++i) {
            SCOPED_TRACE(singers[i].dir);
            EXPECT_EQ(results[i].err, "");
            EXPECT_EQ(results[i].out, singers[i].line);
            const fs::path audio =
                lib / singers[i].dir / std::to_string(pair) / "song" / "song.wav";
            const auto chart = chart::load_vocals(chart::vocals_path(audio));
            ASSERT_TRUE(chart);
            EXPECT_EQ(chart->audio_sha256, *core::sha256_file(audio, audio::audio_file_size_limit));
            std::vector<long> targets;
            for (const auto& phrase : chart->parts.at(0).phrases) {
                for (const auto& note : phrase.notes) {
                    // A note without a target counts as 0, which matches neither singer and so
                    // fails the comparison.
                    targets.push_back(std::lround(note.target_midi.value_or(0.0F)));
                }
            }
            EXPECT_EQ(targets, (std::vector<long>{std::lround(singers[i].first),
                                                  std::lround(singers[i].second)}));
        }
    }
    EXPECT_TRUE(run.scratch_root_is_empty());
}

// The stems and the vocal chart lie beside the audio: audio in a folder
// linked from outside the song folder is refused, a linked audio file is
// worked with its side files in the song folder.
TEST(VocalsCommand, WritesNothingThroughAFolderLinkedFromOutside) {
    TempDir lib;
    const fs::path song = lib / "s";
    fs::create_directories(lib / "collection");
    fs::create_directories(song);
    ASSERT_TRUE(audio::write_wav16(lib / "collection" / "song.wav", sung_song(), ::getpid()));
    // A relative link is resolved from the folder it lies in, so `../collection` under `s` leads
    // to the library's `collection`.
    fs::create_directory_symlink("../collection", song / "sub");
    fs::create_symlink("../collection/song.wav", song / "song.wav");
    Runner run;

    write_file(song / "chart.json", chart_naming("sub/song.wav"));
    auto r = run({song.string()});
    EXPECT_EQ(r.err, "s: audio path `sub/song.wav` is not allowed: path must stay inside the "
                     "chart directory\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(run.separations().empty());

    // Same audio, now reached by a linked file in the song folder itself and not by a linked
    // folder.
    write_file(song / "chart.json", chart_naming("song.wav"));
    r = run({song.string()});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "s: 2 notes in 1 phrases, 57-60 MIDI\n");
    EXPECT_TRUE(fs::is_regular_file(song / "song.vocals.json"));
    EXPECT_TRUE(fs::is_regular_file(song / "song.stems" / "vocals.wav"));
    std::vector<fs::path> outside;
    for (const auto& entry : fs::directory_iterator(lib / "collection")) {
        outside.push_back(entry.path().filename());
    }
    // The collection must still hold nothing but the song, so no stems, manifest or chart were
    // written beside the link's target.
    EXPECT_EQ(outside, std::vector<fs::path>{"song.wav"});
}

TEST(VocalsCommand, RefusesAPlantedScratchFolder) {
    TempDir lib;
    write_song(lib / "s");
    Runner run;
    const fs::path victim = run.tmp / "victim";
    write_file(victim / "s" / "precious", "keep");
    // Put in place before the run, where the program expects its private folder. The run must
    // refuse the link and not work in the folder behind it.
    fs::create_directory_symlink(victim, run.scratch_root());
    const auto r = run({(lib / "s").string()});
    EXPECT_EQ(r.err, "s: creating the scratch directory: `" + run.scratch_root().string() +
                         "` is not a folder private to this user, retryable\n");
    EXPECT_EQ(r.status, 1);
    // The folder behind the link has a subfolder named like the song, and its content must survive
    // the refused run.
    EXPECT_EQ(read_file(victim / "s" / "precious"), "keep");
}

} // namespace
} // namespace tavelark::cli
