#include "meter/refine.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tavelark::meter {
namespace {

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
    disagree.analysis_bpm = 120.0;
    disagree.tracker_bpm = 90.25;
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
    MeterError ml;
    ml.detail = "the model store is damaged";
    EXPECT_EQ(ml.message(), "the model store is damaged");
}

} // namespace
} // namespace tavelark::meter
