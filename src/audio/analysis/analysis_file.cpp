/*
 * Serialises a song analysis to JSON by streaming its fields through a writer: one function emits
 * the object into a writer the caller owns, the other runs it on a writer of its own and returns
 * the text.
 */
#include "audio/analysis/analysis_file.hpp"

namespace tavelark::audio::analysis {

void write_analysis(core::json::Writer& w, const core::SongAnalysis& analysis) {
    // The order of these calls is the order of the keys.
    w.begin_object();
    w.field("bpm", analysis.bpm);
    w.field("bpm_confidence", analysis.bpm_confidence);
    // The one optional field this file writes as null rather than leaving out.
    w.field("alt_bpm", analysis.alt_bpm);
    w.field("beats", analysis.beats);
    w.field("downbeats", analysis.downbeats);
    w.field("onsets", analysis.onsets);
    w.field("energy", analysis.energy);
    w.field("energy_hop_s", analysis.energy_hop_s);
    w.field("duration_s", analysis.duration_s);
    w.field("melody", analysis.melody);
    w.field("repeats", analysis.repeats);
    w.end_object();
}

std::string analysis_json(const core::SongAnalysis& analysis) {
    core::json::Writer w(core::json::Style::Compact);
    write_analysis(w, analysis);
    return w.take();
}

} // namespace tavelark::audio::analysis
