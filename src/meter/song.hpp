#pragma once

// The analysis step shared by `analyze`, `demo`, `chart-check`, `context`
// and `dossier`: a song decoded to mono, the spectral analysis of it, and
// the beat tracker's refinement. It prints nothing: it tells a listener the
// lines that announce it (the cap note, the analysing line, the tracker's
// report) when they fall due, and each command prints those it shows.

#include "audio/decode.hpp"
#include "chart/schema.hpp"
#include "core/music.hpp"
#include "meter/refine.hpp"
#include "ml/store.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tavelark::meter {

/// Decodes `song` to mono for analysis. The decoder stops at 20 minutes and
/// sets `truncated`; `duration_s()` and `sample_rate` are what was decoded.
/// Errors: the decoder's (`Open`, `Decode`, `NoAudio`).
[[nodiscard]] std::expected<audio::AudioData, audio::DecodeError>
decode_for_analysis(const std::filesystem::path& song);

/// The note a command prints before analysing a song the decoder cut at
/// 20 minutes: "note: `{song}` is longer than the analysis cap; only the
/// first part was analyzed".
[[nodiscard]] std::string cap_note(const std::filesystem::path& song);

/// The line announcing the analysis of `audio`: "analyzing {} s of audio at
/// {} Hz…", the duration in whole seconds.
[[nodiscard]] std::string analyzing_line(const audio::AudioData& audio);

/// A song's analysis as every command that charts or checks a song sees it.
struct AnalyzedSong {
    core::SongAnalysis analysis;
    /// What the beat tracker did to `analysis` (grid policy).
    Refinement refinement;
    /// The encoder priming a generated chart records: the container's
    /// priming and the timescale it is counted in, or 0 at the decoded rate
    /// when the song has none.
    chart::AudioTrim trim;
};

/// One announcement of the analysis step, in the order they come.
struct AnalysisEvent {
    enum class Kind : std::uint8_t {
        CapNote,   ///< the decoder cut the song at 20 minutes: `cap_note`
        Analyzing, ///< the spectral analysis begins: `analyzing_line`
        Meter,     ///< the beat tracker ran: `report_line`
    };
    Kind kind = Kind::Analyzing;
    /// The line to print, without its newline.
    std::string line;

    friend bool operator==(const AnalysisEvent&, const AnalysisEvent&) = default;
};

/// Hears the analysis step's announcements on the calling thread.
using AnalysisListener = std::function<void(const AnalysisEvent&)>;

/// Analyses `audio`, decoded from `song`: tells `listener` the cap note
/// when the decoder cut it, then the analysing line; runs the spectral
/// analyser with its default settings, then lets the beat tracker refine
/// the result with the models of `registry` in the model store `store`
/// (none: no store, the tracker does not run), and tells `listener` the
/// tracker's report when it ran. Never fails.
[[nodiscard]] AnalyzedSong analyze_decoded(const std::filesystem::path& song,
                                           const audio::AudioData& audio,
                                           const ml::Registry& registry,
                                           const std::optional<ml::ModelStore>& store,
                                           const AnalysisListener& listener);

/// `decode_for_analysis` of `song`, then `analyze_decoded`. Errors: the
/// decoder's, before `listener` hears anything.
[[nodiscard]] std::expected<AnalyzedSong, audio::DecodeError>
analyze_song(const std::filesystem::path& song, const ml::Registry& registry,
             const std::optional<ml::ModelStore>& store, const AnalysisListener& listener);

/// The tracker's one-line report, without its newline: nothing when it did
/// not run, "meter: {}" with its summary, or "meter: {}; charting without
/// downbeats" with its error.
[[nodiscard]] std::optional<std::string> report_line(const Refinement& outcome);

} // namespace tavelark::meter
