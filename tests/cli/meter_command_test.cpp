// The neural tracker as the analysis commands meet it: stand-in models
// installed under a temporary data folder, a song of bursts made here, and
// the meter line and analysis each command then shows.

#include "audio/wav.hpp"
#include "core/json.hpp"
#include "support/chart_fixtures.hpp"
#include "support/cli_env.hpp"
#include "support/process.hpp"
#include "support/standin_models.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tavelark::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t rate = 22050;       // the tracker's own rate
// This is 20 ms at 22050 Hz. A beat of 11025 samples is exactly 25 frames, which is what puts each
// burst on a frame boundary.
constexpr std::size_t frame_samples = 441;  // one mel frame of the front end
constexpr std::size_t beat_samples = 11025; // 120 BPM
// 80 beats make 882000 samples or 2000 frames and, with every fourth beat accented, 20 downbeats.
constexpr std::size_t song_beats = 80;      // 40 s

// One burst per beat, one mel frame long and starting on a frame boundary:
// a full-scale square wave of 2205 Hz on every fourth beat, half scale on
// the others. At a multiple of the tracker's rate the bursts keep their
// length and tone, so the song only differs by its resampling.
std::vector<float> burst_song(std::uint32_t song_rate = rate) {
    // song_rate has to be a multiple of `rate`: the division drops any remainder, and a rate below
    // 22050 gives 0 and so an empty song. 44100 gives 2.
    const std::size_t scale = song_rate / rate;
    std::vector<float> samples(song_beats * beat_samples * scale, 0.0F);
    for (std::size_t beat = 0; beat < song_beats; ++beat) {
        const float level = beat % 4 == 0 ? 1.0F : 0.5F;
        for (std::size_t i = 0; i < frame_samples * scale; ++i) {
            // The sign flips every 5 samples at 22050 Hz, so a period is 10 samples and the tone
            // 2205 Hz; at 44100 Hz it flips every 10.
            samples[beat * beat_samples * scale + i] = (i / (5 * scale)) % 2 == 0 ? level : -level;
        }
    }
    return samples;
}

// Writes one channel of 16-bit samples. Nothing is resampled here, so song_rate must be the rate
// the samples were made for.
void write_wav(const fs::path& path, const std::vector<float>& samples,
               std::uint32_t song_rate = rate) {
    const auto bytes = audio::wav_bytes16(samples, 1, song_rate);
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

using Models = std::vector<std::pair<std::string, std::string>>; // name, stand-in file

const Models full_set{{"beat-this-mel", "mel.onnx"}, {"beat-this", "tracker.onnx"}};

// A world whose data folder holds exactly `models`, registered with their
// own digests; the data folder lives as long as the world.
struct ModelWorld {
    TempDir dir;
    World world;

    explicit ModelWorld(const Models& models) {
        world.data_dir = dir.path() / "data";
        fs::create_directories(*world.data_dir);
        for (const auto& [name, file] : models) {
            install_standin(world.models.registry, *world.data_dir, name, file);
        }
    }
};

// The line every analysing command opens with, for the 40 s burst song.
std::string analyzing_line(std::uint32_t song_rate) {
    return fmt::format("analyzing 40 s of audio at {} Hz\u2026\n", song_rate);
}

// A final newline adds no empty last line, while blank lines inside the text are kept.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The stderr lines that speak of the meter.
std::vector<std::string> meter_lines(const std::string& err) {
    std::vector<std::string> found;
    for (const std::string& line : lines_of(err)) {
        if (line.find("meter") != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

struct Analyzed {
    CliOutcome outcome;
    std::string json;
};

Analyzed analyze(const fs::path& song, const World& world) {
    const fs::path json = song.parent_path() / "analysis.json";
    // Songs in one folder share this file name, so a result left by an earlier run must not pass
    // for the result of this one.
    fs::remove(json);
    Analyzed a{run_in_process({"analyze", song.string(), "--json", json.string()}, world), ""};
    EXPECT_EQ(a.outcome.status, 0) << a.outcome.err;
    // The text is read into memory now because the next call for the same folder deletes the file.
    // If the run wrote nothing, the text stays empty.
    a.json = fs::exists(json) ? read_file(json) : std::string();
    return a;
}

std::vector<double> numbers(const core::json::Value& array) {
    std::vector<double> all;
    for (const auto& value : array.array) {
        all.push_back(value.as_f64());
    }
    return all;
}

class MeterCommand : public ::testing::Test {
protected:
    void SetUp() override {
        write_wav(dir / "bursts.wav", burst_song());
        bare = analyze(dir / "bursts.wav", World{});
        auto doc = core::json::parse<core::json::Value>(bare.json);
        ASSERT_TRUE(doc) << doc.error().message();
        analyzer_bpm = doc->find("bpm")->as_f64();
        // Only a spectral tempo near 120 lets the tracked 120.0 merge.
        ASSERT_GE(analyzer_bpm, 114.3);
        // The two limits put 120 at about 1.05 and 0.95 times the analyzer's tempo.
        ASSERT_LE(analyzer_bpm, 126.0);
        ASSERT_TRUE(meter_lines(bare.outcome.err).empty()) << bare.outcome.err;
    }

    TempDir dir;
    Analyzed bare;
    double analyzer_bpm = 0.0;
};

// The tracker's name, its output names and the song's rate vary, yet each case has to end in the
// same grid: 80 beats at exactly 120 BPM with 20 downbeats.
TEST_F(MeterCommand, MergesTheTrackedGridWhenTheTemposAgree) {
    // The song at twice the tracker's rate is resampled for the tracker and
    // halved for the structure search.
    write_wav(dir / "bursts_44100.wav", burst_song(44100), 44100);
    struct Case {
        const char* name;
        Models models;
        const char* tracker;
        const char* song;
        std::uint32_t song_rate;
    };
    const std::vector<Case> cases{
        {"the main tracker", full_set, "beat-this", "bursts.wav", rate},
        {"only the small tracker",
         {{"beat-this-mel", "mel.onnx"}, {"beat-this-small", "tracker.onnx"}},
         "beat-this-small",
         "bursts.wav",
         rate},
        {"outputs named as logits",
         {{"beat-this-mel", "mel.onnx"}, {"beat-this", "tracker_logits.onnx"}},
         "beat-this",
         "bursts.wav",
         rate},
        {"a song at 44100 Hz", full_set, "beat-this", "bursts_44100.wav", 44100},
    };
    // The first three cases share 22050 Hz: the first stores its JSON and the next two have to
    // match it byte for byte, so the choice of tracker or output names must not show in the
    // analysis. The 44100 Hz case is alone at its rate and only stores.
    std::map<std::uint32_t, std::string> first_json; // per song rate
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelWorld models(c.models);
        const Analyzed a = analyze(dir / c.song, models.world);
        auto doc = core::json::parse<core::json::Value>(a.json);
        ASSERT_TRUE(doc) << doc.error().message();
        EXPECT_EQ(doc->find("bpm")->as_f64(), 120.0);
        EXPECT_TRUE(doc->find("alt_bpm")->kind == core::json::Value::Kind::Null);
        const auto beats = numbers(*doc->find("beats"));
        const auto downbeats = numbers(*doc->find("downbeats"));
        EXPECT_EQ(beats.size(), song_beats);
        EXPECT_EQ(downbeats.size(), song_beats / 4);
        // The values are compared for exact equality: a downbeat has to be one of the beats, not
        // merely lie near one.
        EXPECT_TRUE(std::ranges::all_of(
            downbeats, [&](double d) { return std::ranges::find(beats, d) != beats.end(); }));
        const std::size_t repeats = doc->find("repeats")->array.size();
        // The whole of standard error: the engine's own log stays silent.
        EXPECT_EQ(a.outcome.err,
                  analyzing_line(c.song_rate) +
                      fmt::format("meter: `{}` heard {} beats; {} downbeats on the grid (Grid); "
                                  "{} repeated sections\n",
                                  c.tracker, beats.size(), downbeats.size(), repeats));
        const auto summary = lines_of(a.outcome.out);
        EXPECT_TRUE(std::ranges::any_of(summary, [](const std::string& line) {
            return line.starts_with("  downbeats") &&
                   line.ends_with("(from the local meter model)");
        })) << a.outcome.out;
        if (const auto first = first_json.find(c.song_rate); first != first_json.end()) {
            EXPECT_EQ(a.json, first->second);
        } else {
            first_json.emplace(c.song_rate, a.json);
        }
    }
}

// A tracker that fails or disagrees may add its message to standard error and nothing more: the
// status stays 0, and the JSON and the summary equal those of the run without models.
TEST_F(MeterCommand, KeepsTheAnalysisWhenTheTrackerCannotServe) {
    // This comes to 2000 frames, more than one chunk: the 1499 below is one short of 1500.
    const std::uint64_t frames = song_beats * beat_samples / frame_samples;
    struct Case {
        const char* name;
        Models models;
        std::vector<std::string> want;
    };
    // The loud-only tracker hears every fourth beat, one every 2 s, hence 30 BPM. With the
    // analyzer held between 114.3 and 126, the ratio prints as 0.24 to 0.26. The transposed front
    // end swaps the last two dimensions, so the frame count stands where 128 is expected.
    const std::vector<Case> cases{
        {"a tracker that hears only the loudest bursts",
         {{"beat-this-mel", "mel.onnx"}, {"beat-this", "tracker_loud_only.onnx"}},
         {fmt::format("meter: `beat-this` hears 30.0 BPM where the tracker hears {:.1f} (ratio "
                      "{:.2f}) \u2014 not a reading of the same grid; the chart keeps the "
                      "tracker's grid and counts bars in fours",
                      analyzer_bpm, 30.0 / analyzer_bpm)}},
        {"a transposed front end",
         {{"beat-this-mel", "mel_transposed.onnx"}, {"beat-this", "tracker.onnx"}},
         {fmt::format("meter: `beat-this-mel` returned `mel_spectrogram` with shape [1, 128, {}]; "
                      "expected [1, frames, 128]; charting without downbeats",
                      frames)}},
        {"a tracker one logit short",
         {{"beat-this-mel", "mel.onnx"}, {"beat-this", "tracker_short.onnx"}},
         {"meter: `beat-this` returned `beat` with shape [1, 1499]; expected one logit per frame "
          "of the chunk; charting without downbeats"}},
        {"a tracker without downbeats",
         {{"beat-this-mel", "mel.onnx"}, {"beat-this", "tracker_no_downbeat.onnx"}},
         {"meter: `beat-this` returned no `downbeat` output; charting without downbeats"}},
        {"the only tracker damaged",
         {{"beat-this-mel", "mel.onnx"}, {"beat-this", "garbage.onnx"}},
         {"meter: model `beat-this` is damaged \u2014 run `tavelark-cli models install beat-this` "
          "to replace it; charting without downbeats"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelWorld models(c.models);
        // The string_view makes this compare characters, where two `const char*` would compare
        // addresses. The swap has to follow the constructor, which installs the file through the
        // registry, and it lasts for this case's world only.
        if (c.name == std::string_view("the only tracker damaged")) {
            // Registered as the real tracker, so its digest does not match.
            models.world.models.registry.beat_this = ml::production_registry().beat_this;
        }
        const Analyzed a = analyze(dir / "bursts.wav", models.world);
        // The whole of standard error: the engine's own log stays silent.
        std::string want_err = analyzing_line(rate);
        for (const std::string& line : c.want) {
            want_err += line + '\n';
        }
        EXPECT_EQ(a.outcome.err, want_err);
        EXPECT_EQ(a.json, bare.json);
        EXPECT_EQ(a.outcome.out, bare.outcome.out);
    }
}

TEST_F(MeterCommand, ChartCheckContextAndDemoPrintTheSameLine) {
    ModelWorld models(full_set);
    const Analyzed analyzed = analyze(dir / "bursts.wav", models.world);
    // The line holds a model name and counts but no path, so it can be compared between commands
    // that read the song from different places.
    const auto line = meter_lines(analyzed.outcome.err);
    ASSERT_EQ(line.size(), 1U) << analyzed.outcome.err;

    const fs::path folder = dir / "song";
    fs::create_directories(folder);
    // An exact copy gives the tracker the same audio, and so the same counts.
    fs::copy_file(dir / "bursts.wav", folder / "song.wav");
    write_chart(folder, {.title = "Bursts",
                         .charts = {{.difficulty = "medium", .notes = {{0.5, 0}, {"1.0", 1}}}}});
    const auto check = run_in_process(
        {"chart-check", (folder / "song.wav").string(), (folder / "chart.json").string()},
        models.world);
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(meter_lines(check.err), line) << check.err;

    // Only the chart's path is passed, so an equal line shows that the command found and analysed
    // the song beside it.
    const auto context =
        run_in_process({"context", (folder / "chart.json").string()}, models.world);
    EXPECT_EQ(context.status, 0) << context.err;
    EXPECT_EQ(meter_lines(context.err), line) << context.err;

    // The demo songs are its own; each is tracked in turn.
    const auto demo = run_in_process({"demo", "--out-dir", (dir / "demo").string()}, models.world);
    EXPECT_EQ(demo.status, 0) << demo.err;
    const auto demo_lines = meter_lines(demo.err);
    EXPECT_EQ(demo_lines.size(), 2U) << demo.err;
    // The counts for the demo songs are not fixed here, so only the start is checked. The closing
    // backtick and space keep a line about `beat-this-mel` from matching.
    for (const std::string& demo_line : demo_lines) {
        EXPECT_TRUE(demo_line.starts_with("meter: `beat-this` ")) << demo_line;
    }
}

// Goes through run_cli instead of run_in_process, with HOME set to an empty folder, and has to
// give the same JSON and summary as the in-process run without models.
TEST_F(MeterCommand, TheProgramWithAFreshHomeSaysNothingOfTheMeter) {
    fs::create_directories(dir / "home");
    ProcessOptions fresh;
    fresh.env["HOME"] = (dir / "home").string();
    // analyze() used this same path for `bare`, so a summary that names the file would still
    // match.
    const fs::path json = dir / "analysis.json";
    const auto r =
        run_cli({"analyze", (dir / "bursts.wav").string(), "--json", json.string()}, fresh);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(meter_lines(r.err).empty()) << r.err;
    EXPECT_EQ(read_file(json), bare.json);
    EXPECT_EQ(r.out, bare.outcome.out);
}

// Stands outside the fixture, whose set-up demands a tempo near 120, and makes its own baseline
// from 10 s of silence. Hearing no beats is not an error: it gives one message and leaves the
// analysis as it was.
TEST(MeterCommandSilence, HearsNoBeatsAndKeepsTheAnalysis) {
    TempDir dir;
    write_wav(dir / "silence.wav", std::vector<float>(10 * rate, 0.0F));
    const Analyzed bare = analyze(dir / "silence.wav", World{});
    ModelWorld models(full_set);
    const Analyzed a = analyze(dir / "silence.wav", models.world);
    EXPECT_EQ(meter_lines(a.outcome.err),
              (std::vector<std::string>{"meter: `beat-this` heard 0 beats, too few for a tempo; "
                                        "the chart keeps the tracker's grid"}));
    EXPECT_EQ(a.json, bare.json);
}

} // namespace
} // namespace tavelark::test
