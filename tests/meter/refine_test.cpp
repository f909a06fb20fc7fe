/*
 * Checks the step that lets a beat tracker refine a spectral analysis. `refine` needs an intact
 * front end and an intact tracker from the model store; the tests cover the cases where it yields
 * nothing and those where it names a damaged model. `settle` takes a finished meter and changes
 * the analysis only if `tempos_agree` accepts the two tempos. The remaining tests pin the wording
 * of `Applied::summary` and `MeterError::message`. Wherever the analysis must stay as it was, its
 * JSON form is compared before and after.
 */
#include "meter/refine.hpp"

#include "audio/analysis/analysis_file.hpp"
#include "audio/analysis/analyzer.hpp"
#include "meter/track.hpp"
#include "ml/registry.hpp"
#include "support/standin_models.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavelark::meter {
namespace {

// Fills the fields that the summary cases have in common. The rest keep their defaults, which the
// cases rely on: the policy reads as Grid, and the downbeats, repeats and tempos as zero, unless a
// case sets them.
Applied applied(RefineStatus status, std::string model, std::uint64_t beats) {
    Applied a;
    a.status = status;
    a.model = std::move(model);
    a.beats = beats;
    return a;
}

MeterError error(MeterError::Kind kind, std::string model, std::string output) {
    MeterError e;
    e.kind = kind;
    e.model = std::move(model);
    e.output = std::move(output);
    return e;
}

TEST(AppliedSummary, OneLinePerStatus) {
    struct Case {
        std::string name;
        Applied applied;
        std::string want;
    };
    Applied grid = applied(RefineStatus::Merged, "beat-this", 412);
    grid.downbeats = 103;
    grid.repeats = 2;
    Applied onto_beats = applied(RefineStatus::Merged, "beat-this-small", 10);
    onto_beats.downbeats = 3;
    onto_beats.policy = Policy::Downbeats;
    Applied disagree = applied(RefineStatus::TempoDisagrees, "beat-this", 400);
    // 90.25 / 120.0 is 0.752, shown as 0.75. The tempo itself is shown as 90.2 and not 90.3,
    // because 90.25 is an exact binary value and the tie goes to the even digit.
    disagree.analysis_bpm = 120.0;
    disagree.tracker_bpm = 90.25;
    // Both tempos stay at zero here. The ratio must then read 0.00, where a plain 0 / 0 would give
    // a NaN.
    Applied no_tempo = applied(RefineStatus::TempoDisagrees, "beat-this", 0);
    const std::vector<Case> cases{
        {"merged on the grid", grid,
         "`beat-this` heard 412 beats; 103 downbeats on the grid (Grid); 2 repeated sections"},
        {"merged onto the analysis beats", onto_beats,
         "`beat-this-small` heard 10 beats; 3 downbeats on the grid (Downbeats); 0 repeated "
         "sections"},
        {"tempos disagree", disagree,
         "`beat-this` hears 90.2 BPM where the tracker hears 120.0 (ratio 0.75) \u2014 not a "
         "reading of the same grid; the chart keeps the tracker's grid and counts bars in fours"},
        {"no analysis tempo keeps the ratio finite", no_tempo,
         "`beat-this` hears 0.0 BPM where the tracker hears 0.0 (ratio 0.00) \u2014 not a "
         "reading of the same grid; the chart keeps the tracker's grid and counts bars in fours"},
        {"one beat, not pluralised", applied(RefineStatus::TooFewBeats, "beat-this", 1),
         "`beat-this` heard 1 beats, too few for a tempo; the chart keeps the tracker's grid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.applied.summary(), c.want);
    }
}

TEST(MeterErrorMessage, NamesTheModelAndItsOutput) {
    MeterError shape = error(MeterError::Kind::Shape, "beat-this-mel", "mel_spectrogram");
    shape.shape = "[1, 128, 500]";
    shape.expected = "[1, frames, 128]";
    EXPECT_EQ(shape.message(), "`beat-this-mel` returned `mel_spectrogram` with shape "
                               "[1, 128, 500]; expected [1, frames, 128]");
    EXPECT_EQ(error(MeterError::Kind::NoOutput, "beat-this", "downbeat").message(),
              "`beat-this` returned no `downbeat` output");
    // An error with the default kind and only a detail passes that detail on unchanged, without
    // naming a model.
    MeterError ml;
    ml.detail = "the model store is damaged";
    EXPECT_EQ(ml.message(), "the model store is damaged");
}

// Ten seconds of clicks at 120 BPM and its spectral analysis.
struct Song {
    audio::AudioData audio;
    core::SongAnalysis analysis;

    Song() {
        audio.samples = test::synth::click_track(120.0, 10.0, 22050);
        // The rate must match the one the clicks were made with, or the analysis would hear
        // another tempo.
        audio.sample_rate = 22050;
        analysis = audio::analysis::SpectralAnalyzer{}.analyze(audio);
    }
};

TEST(Refine, WithoutInstalledModelsYieldsNothingAndTheAnalysisStays) {
    struct Case {
        const char* name;
        bool has_data_dir;
        std::vector<std::pair<std::string, std::string>> installed; // name, stand-in file
        // Damaging writes the file whether or not the model was installed first, so a name listed
        // only here still has a file in the store, but one with the wrong content.
        std::vector<std::string> damaged; // names whose file is then overwritten
    };
    const std::vector<Case> cases{
        {"no data folder", false, {}, {}},
        {"an empty store", true, {}, {}},
        {"the front end alone", true, {{"beat-this-mel", "mel.onnx"}}, {}},
        {"a tracker alone", true, {{"beat-this", "tracker.onnx"}}, {}},
        // Without an intact front end no tracker runs: a damaged one alone
        // is nothing to mend yet.
        {"a tracker alone, damaged", true, {}, {"beat-this"}},
    };
    const Song song;
    const std::string before = audio::analysis::analysis_json(song.analysis);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        // `install_standin` is handed the registry as well as the folder, so each case starts with
        // a registry and a folder of its own and nothing carries over from the case before.
        ml::Registry registry = ml::production_registry();
        for (const auto& [name, file] : c.installed) {
            test::install_standin(registry, dir.path(), name, file);
        }
        for (const std::string& name : c.damaged) {
            test::write_file(dir.path() / "models" / name / "model.onnx", "damaged");
        }
        core::SongAnalysis analysis = song.analysis;
        const auto store =
            c.has_data_dir ? std::optional(ml::ModelStore{dir.path() / "models"}) : std::nullopt;
        // False here means that the outer optional is empty: there is neither a result nor an
        // error to report.
        EXPECT_FALSE(refine(analysis, song.audio, Policy::Grid, registry, store));
        EXPECT_EQ(audio::analysis::analysis_json(analysis), before);
    }
}

TEST(Refine, ADamagedModelInTheWayIsNamedWithTheCommandThatMendsIt) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> installed; // name, stand-in file
        std::vector<std::string> damaged; // names whose file is then overwritten
        std::string want;                 // the model named
    };
    // The front end comes first: if it is damaged it is named, whether or not a tracker is there.
    // Among the trackers `beat-this` is named before `beat-this-small`, although the last case
    // damages them in the other order.
    const std::vector<Case> cases{
        {"the only tracker damaged",
         {{"beat-this-mel", "mel.onnx"}, {"beat-this", "tracker.onnx"}},
         {"beat-this"},
         "beat-this"},
        {"the front end damaged",
         {{"beat-this-mel", "mel.onnx"}, {"beat-this-small", "tracker.onnx"}},
         {"beat-this-mel"},
         "beat-this-mel"},
        {"the front end damaged, no tracker", {}, {"beat-this-mel"}, "beat-this-mel"},
        {"both trackers damaged",
         {{"beat-this-mel", "mel.onnx"}},
         {"beat-this-small", "beat-this"},
         "beat-this"},
    };
    const Song song;
    const std::string before = audio::analysis::analysis_json(song.analysis);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        ml::Registry registry = ml::production_registry();
        for (const auto& [name, file] : c.installed) {
            test::install_standin(registry, dir.path(), name, file);
        }
        for (const std::string& name : c.damaged) {
            test::write_file(dir.path() / "models" / name / "model.onnx", "damaged");
        }
        core::SongAnalysis analysis = song.analysis;
        const auto got = refine(analysis, song.audio, Policy::Grid, registry,
                                ml::ModelStore{dir.path() / "models"});
        // Two layers are opened in turn. The outer optional says that there is something to
        // report, and the inner expected must then hold the error that is read below.
        ASSERT_TRUE(got);
        ASSERT_FALSE(*got);
        EXPECT_EQ(got->error().kind, MeterError::Kind::Damaged);
        EXPECT_EQ(got->error().message(),
                  fmt::format("model `{}` is damaged \u2014 run `tavelark-cli models install {}` "
                              "to replace it",
                              c.want, c.want));
        EXPECT_EQ(audio::analysis::analysis_json(analysis), before);
    }
}

TEST(TemposAgree, WithinFivePercentEitherWayBothEndsIncluded) {
    struct Case {
        double tracker_bpm;
        double analysis_bpm;
        bool want;
    };
    // The value tested is tracker over analysis: 105 / 100 is 1.05 and still agrees, 105.0001 /
    // 100 does not. A tempo of zero never agrees, and neither do two negative ones, although their
    // ratio is exactly 1.
    const std::vector<Case> cases{
        {120.0, 120.0, true},     {105.0, 100.0, true}, // exactly 1.05
        {100.0, 105.0, true},                           // exactly 0.9523809523809523
        {105.0001, 100.0, false}, {100.0, 105.0001, false}, {60.0, 120.0, false},
        {0.0, 120.0, false},      {120.0, 0.0, false},      {-120.0, -120.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tracker_bpm << " / " << c.analysis_bpm);
        EXPECT_EQ(tempos_agree(c.tracker_bpm, c.analysis_bpm), c.want);
    }
}

// Makes a meter with evenly spaced beats and a downbeat on the first beat of each bar. A count of
// 0 gives empty lists; `bar` must not be 0, since it is a divisor. Twenty beats in bars of four
// put downbeats at indices 0, 4, 8, 12 and 16, the five expected below.
Meter tracked(double first_s, double step_s, std::size_t count, std::size_t bar) {
    Meter meter{.beats = {}, .downbeats = {}, .model = "beat-this", .model_sha256 = "ab"};
    for (std::size_t i = 0; i < count; ++i) {
        // Each time is computed from its index instead of by repeated addition, so rounding errors
        // do not build up along the grid.
        meter.beats.push_back(first_s + step_s * static_cast<double>(i));
        if (i % bar == 0) {
            meter.downbeats.push_back(meter.beats.back());
        }
    }
    return meter;
}

TEST(Settle, ChangesTheAnalysisOnlyWhenTheTemposAgree) {
    const Song song;
    // The merged case tracks 120 BPM, which agrees with the analysis only between 120 / 1.05,
    // about 114.29, and 120 * 1.05 = 126. An analysis outside these bounds would make that case
    // fail for a reason that has nothing to do with `settle`.
    ASSERT_GT(song.analysis.bpm, 114.3);
    ASSERT_LT(song.analysis.bpm, 126.0);
    const double a = song.analysis.bpm;
    struct Case {
        const char* name;
        Meter meter;
        RefineStatus status;
        std::string summary; // empty: not checked
    };
    // Beats 2.0 s apart make 60 / 2.0 = 30 BPM against an analysis near 120, a ratio of about 0.25
    // and far outside the five percent. The expected text is built from the measured tempo, since
    // the analyzer need not give exactly 120.
    const std::vector<Case> cases{
        {"no beats", tracked(0.0, 0.5, 0, 4), RefineStatus::TooFewBeats,
         "`beat-this` heard 0 beats, too few for a tempo; the chart keeps the tracker's grid"},
        {"one beat", tracked(0.0, 0.5, 1, 4), RefineStatus::TooFewBeats,
         "`beat-this` heard 1 beats, too few for a tempo; the chart keeps the tracker's grid"},
        {"half the tempo", tracked(0.0, 2.0, 5, 4), RefineStatus::TempoDisagrees,
         fmt::format("`beat-this` hears 30.0 BPM where the tracker hears {:.1f} (ratio {:.2f}) "
                     "\u2014 not a reading of the same grid; the chart keeps the tracker's grid "
                     "and counts bars in fours",
                     a, 30.0 / a)},
        {"the same tempo", tracked(0.0, 0.5, 20, 4), RefineStatus::Merged, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core::SongAnalysis analysis = song.analysis;
        const Applied applied = settle(analysis, song.audio, c.meter, Policy::Grid);
        EXPECT_EQ(applied.status, c.status);
        EXPECT_EQ(applied.beats, c.meter.beats.size());
        EXPECT_EQ(applied.model, "beat-this");
        EXPECT_EQ(applied.model_sha256, "ab");
        // This is the tempo from before the merge. In the merged case `analysis.bpm` has already
        // been overwritten with 120 by now, so the old value survives only in the result.
        EXPECT_EQ(applied.analysis_bpm, a);
        if (!c.summary.empty()) {
            EXPECT_EQ(applied.summary(), c.summary);
        }
        if (c.status != RefineStatus::Merged) {
            EXPECT_EQ(audio::analysis::analysis_json(analysis),
                      audio::analysis::analysis_json(song.analysis));
            // The checks below hold only for a merge. A refused meter ends here, after its
            // analysis was found unchanged.
            continue;
        }
        // Beats 0.5 s apart give 60 / 0.5 = 120. The times are multiples of 0.5 and exact in
        // binary, so plain equality is enough.
        EXPECT_EQ(applied.tracker_bpm, 120.0);
        EXPECT_EQ(analysis.bpm, 120.0);
        EXPECT_FALSE(analysis.alt_bpm);
        EXPECT_EQ(analysis.beats, c.meter.beats);
        EXPECT_EQ(analysis.downbeats, c.meter.downbeats);
        EXPECT_EQ(applied.downbeats, 5U);
        // The count must describe the analysis as it stands after the merge, so it is read from
        // the changed copy and not from `song.analysis`.
        EXPECT_EQ(applied.repeats, analysis.repeats.size());
        EXPECT_EQ(applied.summary(),
                  fmt::format("`beat-this` heard 20 beats; 5 downbeats on the grid (Grid); {} "
                              "repeated sections",
                              analysis.repeats.size()));
    }
}

} // namespace
} // namespace tavelark::meter
