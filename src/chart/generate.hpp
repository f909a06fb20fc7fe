#pragma once

// The chart generator: a song analysis becomes a chart of four difficulties.
// One full-density master line of notes is made for the song, thinned level
// by level from Expert down to each difficulty, folded onto the difficulty's
// lanes and given scoring phrases. Everything here is a pure function of the
// analysis: no random source, no files.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chart/grid.hpp"
#include "chart/schema.hpp"
#include "core/difficulty.hpp"
#include "core/music.hpp"

namespace tavelark::chart {

/// The fixed parameters of one difficulty. The reduction chain reads, at each
/// of its levels, that level's row.
struct DifficultyProfile {
    core::Difficulty difficulty = core::Difficulty::Easy;
    /// Lanes the difficulty's notes use; the five master lanes fold onto them.
    std::uint8_t lanes = 5;
    std::uint8_t max_chord_size = 1;
    /// Smallest gap between two notes chosen at this level, seconds.
    double min_spacing_s = 0.0;
    /// Note budget per beat at this level.
    double target_notes_per_beat = 0.0;
    /// Largest gap to the previous note for a hammer-on, seconds.
    double hopo_max_gap_s = 0.0;
    /// Gap to the next note that a non-melodic sustain needs, seconds.
    double sustain_min_gap_s = 0.0;
    /// Longest run of notes closer than 0.13 s kept whole at this level.
    std::size_t max_run_notes = 0;
    /// Lowest master-note strength kept at this level.
    float strength_floor = 0.0F;
    /// Share of the strongest notes that may become chords.
    float chord_share = 0.0F;
    bool allow_hopo = false;
    bool allow_sustain = true;
};

/// The profile table, one row per difficulty in difficulty order.
inline constexpr std::array<DifficultyProfile, 4> difficulty_profiles{{
    {core::Difficulty::Easy, 3, 1, 0.45, 0.35, 0.0, 0.9, 4, 0.2F, 0.0F, false, true},
    {core::Difficulty::Medium, 4, 2, 0.28, 0.7, 0.0, 0.6, 8, 0.12F, 0.05F, false, true},
    {core::Difficulty::Hard, 5, 2, 0.16, 1.3, 0.26, 0.5, 10, 0.08F, 0.08F, true, true},
    {core::Difficulty::Expert, 5, 3, 0.10, 2.2, 0.22, 0.45, 24, 0.05F, 0.12F, true, true},
}};

/// The profile row of `difficulty`.
[[nodiscard]] constexpr const DifficultyProfile &profile_of(core::Difficulty difficulty) noexcept {
    return difficulty_profiles[core::index(difficulty)];
}

/// One note of the full-density master line, before reduction.
struct MasterNote {
    double time = 0.0;    ///< seconds, snapped
    double sustain = 0.0; ///< seconds; 0 for none
    float strength = 0.0F;
    std::int32_t lane = 0; ///< 0..4
    bool melodic = false;  ///< the candidate carried a melody note

    friend bool operator==(const MasterNote &, const MasterNote &) = default;
};

/// The song metadata copied into the chart's song block.
struct GenerateMeta {
    std::string title;
    std::string artist;
    /// The audio file's name as the song block stores it.
    std::string audio;
};

/// The melody note a candidate carries.
struct CandidateMelody {
    double end = 0.0; ///< seconds
    float midi = 0.0F;
};

/// One candidate note.
struct Selected {
    double time = 0.0; ///< seconds; after merging, snapped to the grid
    float strength = 0.0F;
    /// The onset's brightness; only candidates without melody use it.
    float brightness = 0.0F;
    std::optional<CandidateMelody> melody;
};

/// The quantities every stage of one generation run derives from the
/// analysis, made once per chart.
struct SongTiming {
    /// 60 over the larger of the tempo and the double epsilon, so that a zero
    /// tempo gives a huge but finite beat (and an infinite one gives 0).
    double beat_length = 0.0;
    /// The first analysis beat, or 0 without beats.
    double first_beat = 0.0;
    /// The analysis beats and downbeats as a chart grid stores them.
    BeatGrid grid;
    /// At least two grid beats, strictly rising.
    bool grid_usable = false;

    [[nodiscard]] static SongTiming of(const core::SongAnalysis &analysis);

    /// The length of the grid beat holding `t` (the first beat before the
    /// grid, the last interval after it), or the beat length without a usable
    /// grid.
    [[nodiscard]] double local_beat(double t) const;
    /// The release gap before the next note, at `t`.
    [[nodiscard]] double release_at(double t) const;
};

/// The gap a sustain leaves before the next note for a local beat of
/// `local_beat` seconds: an eighth of it below 100 beats per minute, a
/// quarter above 140, a sixth between.
[[nodiscard]] double release_for(double local_beat) noexcept;

/// The lowest and the highest melody pitch (NaN ignored); 60 and 72 when no
/// melody note has a number.
struct PitchRange {
    float lowest = 60.0F;
    float highest = 72.0F;
};
[[nodiscard]] PitchRange pitch_range(const core::SongAnalysis &analysis);

/// The SplitMix64 mix of a time in whole milliseconds: the generator's only
/// source of variety.
[[nodiscard]] std::uint64_t time_hash(double time_s) noexcept;

/// Onsets matched with melody notes, plus the melody notes no onset claimed,
/// merged and snapped (`merge_candidates`); in time order.
[[nodiscard]] std::vector<Selected> select_candidates(const core::SongAnalysis& analysis,
                                                      const SongTiming& timing);

/// The merge step of `select_candidates`: `candidates` sorted by time are
/// filtered by strength and the hold of long melody notes, snapped to the
/// grid (or a constant-tempo ladder from the timing's first beat) and kept
/// at least 0.1 s apart.
[[nodiscard]] std::vector<Selected> merge_candidates(const std::vector<Selected>& candidates,
                                                     const core::SongAnalysis& analysis,
                                                     const SongTiming& timing);

/// One master note per candidate (lane and sustain), then the neighbour lane fix.
[[nodiscard]] std::vector<MasterNote> master_notes(const core::SongAnalysis& analysis,
                                                   const SongTiming& timing,
                                                   const std::vector<Selected>& candidates);

/// Moves apart consecutive notes less than 0.18 s apart on the same lane.
void fix_neighbour_lanes(std::vector<MasterNote> &notes);

/// Copies the notes of the first occurrence of each repeated span over the
/// second, beat by beat; the result is sorted by time.
void unify_repeats(const core::SongAnalysis& analysis, const SongTiming& timing,
                   std::vector<MasterNote>& notes);

/// The master notes kept for `target`, in time order: thinned level by level
/// from Expert down, denser in the hot bars.
[[nodiscard]] std::vector<MasterNote> reduction_chain(const std::vector<MasterNote>& notes,
                                                      core::Difficulty target,
                                                      const core::SongAnalysis& analysis,
                                                      const SongTiming& timing);

/// The kept master notes become the difficulty's chart notes: lanes folded,
/// sustains trimmed, hammer-ons marked, the strongest isolated notes made
/// chords. Sorted by time, then lane.
[[nodiscard]] std::vector<ChartNote> place_derived_notes(const core::SongAnalysis& analysis,
                                                         const SongTiming& timing,
                                                         const DifficultyProfile& profile,
                                                         const std::vector<MasterNote>& kept);

/// Sorts by time then lane and drops a note on the same lane less than 1 ns
/// after the note kept before it.
void dedupe_same_lane(std::vector<ChartNote> &notes);

/// Two-bar scoring phrases every eight bars, where the two bars hold more
/// than three chart notes.
[[nodiscard]] std::vector<ChartPhrase> place_phrases(const core::SongAnalysis& analysis,
                                                     const SongTiming& timing,
                                                     const std::vector<ChartNote>& notes);

/// The full-density master line of the song: candidates, master notes and
/// the repeated spans made alike. Every difficulty is thinned from it.
[[nodiscard]] std::vector<MasterNote> master_line(const core::SongAnalysis& analysis,
                                                  const SongTiming& timing);

/// One difficulty of the chart, thinned from the song's `master` line.
[[nodiscard]] ChartDef generate_difficulty(const core::SongAnalysis& analysis,
                                           const SongTiming& timing,
                                           const std::vector<MasterNote>& master,
                                           const DifficultyProfile& profile);

/// The whole chart: song block, beat grid and Easy, Medium, Hard and Expert.
/// Never fails; the same analysis and metadata always give the same chart.
[[nodiscard]] ChartFile generate_chart(const core::SongAnalysis &analysis,
                                       const GenerateMeta &meta);

/// The most bars a song of `span_s` seconds holds at the fastest tempo a
/// chart may carry (400 per minute, bars of 0.6 s). The per-bar lists of the
/// generator (hot-bar flags, bar starts without a grid) stop there, so that
/// a damaged tempo cannot ask for memory out of proportion to the song;
/// every tempo a chart may carry stays within it.
[[nodiscard]] std::size_t max_bars_in(double span_s) noexcept;

} // namespace tavelark::chart
