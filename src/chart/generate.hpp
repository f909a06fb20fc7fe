#pragma once

// The chart generator: a song analysis becomes a chart of four difficulties.
// One full-density master line of notes is made for the song, thinned level
// by level from Expert down to each difficulty, folded onto the difficulty's
// lanes and given scoring phrases. Everything here is a pure function of the
// analysis: no random source, no files.

#include "chart/grid.hpp"
#include "chart/schema.hpp"
#include "core/difficulty.hpp"
#include "core/music.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

/// The generator's tuning in one place. Charts are compared by their hash,
/// so every value here is part of what a chart is: changing one changes the
/// charts of every song. The thresholds written one unit below a round
/// number are the values the generator has always compared against.
struct GeneratorSettings {
    /// One row per difficulty in difficulty order; the reduction chain reads
    /// each level's row on its way down from Expert.
    std::array<DifficultyProfile, 4> profiles{{
        // Three lanes, single notes, about one note every three beats.
        {.difficulty = core::Difficulty::Easy,
         .lanes = 3,
         .max_chord_size = 1,
         .min_spacing_s = 0.45,
         .target_notes_per_beat = 0.35,
         .hopo_max_gap_s = 0.0,
         .sustain_min_gap_s = 0.9,
         .max_run_notes = 4,
         .strength_floor = 0.2F,
         .chord_share = 0.0F,
         .allow_hopo = false,
         .allow_sustain = true},
        // Four lanes, the first two-note chords, twice Easy's note budget.
        {.difficulty = core::Difficulty::Medium,
         .lanes = 4,
         .max_chord_size = 2,
         .min_spacing_s = 0.28,
         .target_notes_per_beat = 0.7,
         .hopo_max_gap_s = 0.0,
         .sustain_min_gap_s = 0.6,
         .max_run_notes = 8,
         .strength_floor = 0.12F,
         .chord_share = 0.05F,
         .allow_hopo = false,
         .allow_sustain = true},
        // All five lanes and the first hammer-ons.
        {.difficulty = core::Difficulty::Hard,
         .lanes = 5,
         .max_chord_size = 2,
         .min_spacing_s = 0.16,
         .target_notes_per_beat = 1.3,
         .hopo_max_gap_s = 0.26,
         .sustain_min_gap_s = 0.5,
         .max_run_notes = 10,
         .strength_floor = 0.08F,
         .chord_share = 0.08F,
         .allow_hopo = true,
         .allow_sustain = true},
        // Closest to the master line: triple chords, runs of up to 24 notes.
        {.difficulty = core::Difficulty::Expert,
         .lanes = 5,
         .max_chord_size = 3,
         .min_spacing_s = 0.10,
         .target_notes_per_beat = 2.2,
         .hopo_max_gap_s = 0.22,
         .sustain_min_gap_s = 0.45,
         .max_run_notes = 24,
         .strength_floor = 0.05F,
         .chord_share = 0.12F,
         .allow_hopo = true,
         .allow_sustain = true},
    }};

    // Candidates.
    /// Weakest onset or melody note that becomes a candidate: weaker ones are
    /// too faint to be heard as notes.
    float min_candidate_strength = 0.07F;
    /// An onset claims a melody note starting this close to it, seconds.
    double melody_start_window_s = 0.09;
    /// ...or one that started at most this long before it and still sounds.
    double melody_inside_window_s = 0.18;
    /// Weakest melody note that holds off the plain onsets under it.
    float hold_min_strength = 0.35F;
    /// Shortest melody note that holds or sustains, seconds; the length must
    /// also reach half a local beat.
    double long_note_min_s = 0.3;
    /// Snapping to the grid or the ladder reaches this far, seconds: a note
    /// further from every step keeps its own time.
    double snap_tolerance_s = 0.055;
    /// Kept candidates lie at least this far apart (one unit below 0.1 s).
    double min_candidate_gap_s = 0.09999999999999999;
    /// A dropped melodic candidate this close hands its melody to the kept one.
    double melody_handover_gap_s = 0.09;

    // Master notes.
    /// A melody note within this many local beats of the last one moves its
    /// lane by the interval; after a longer gap the lane follows the pitch.
    double melody_follow_beats = 4.0;
    /// Largest lane jump between two master notes.
    std::int32_t max_lane_jump = 2;
    /// A plain onset this close after a note on its lane moves one lane up
    /// (one unit below 0.2 s).
    double same_lane_gap_s = 0.19999999999999998;
    /// Consecutive notes closer than this never share a lane, seconds.
    double neighbour_gap_s = 0.18;
    /// Longest melodic sustain, in local beats.
    double max_melody_sustain_beats = 8.0;
    /// Longest sustain of a plain onset, in local beats.
    double onset_sustain_beats = 4.0;
    /// Onsets this close after a note belong to its own attack (one unit
    /// below 0.05 s).
    double sustain_attack_s = 0.049999999999999996;
    /// An onset at least this strong ends a plain sustain...
    float sustain_cut_strength = 0.5F;
    /// ...this long before it (one unit below 0.1 s).
    double sustain_cut_gap_s = 0.09999999999999999;
    /// Shortest plain sustain kept, seconds.
    double min_onset_sustain_s = 0.3;
    /// A plain sustain needs the energy to stay above this share of the
    /// energy at its start...
    float sustain_energy_share = 0.4F;
    /// ...taken as at least this much, so a quiet start does not pass everything.
    float sustain_energy_floor = 0.05F;

    /// Below this local tempo, per minute, a sustain is released an eighth
    /// of a beat before the next note...
    double release_slow_below_bpm = 100.0;
    /// ...above this one a quarter, and between the two a sixth.
    double release_fast_above_bpm = 140.0;

    // Reduction and derived notes.
    /// A run of fast notes: each less than this after the one before, seconds.
    double run_gap_s = 0.13;
    /// Shortest sustain a chart note keeps, seconds; shorter ones play as taps.
    double min_chart_sustain_s = 0.25;
    /// A chord needs this many of the level's spacings free after it...
    double chord_gap_after_spacings = 1.5;
    /// ...and this many before it.
    double chord_gap_before_spacings = 2.0;
    /// The share of triple chords is the chord share over this.
    float triple_share_divisor = 4.0F;

    // Hot bars.
    /// Runs of hot bars shorter than this are not a section.
    std::size_t min_hot_run = 4;
    /// The intensity percentiles tried in turn for the hot threshold: 0.7,
    /// 0.7 + 0.1 and 0.7 + 0.2 as doubles (one unit below 0.8 and 0.9).
    std::array<double, 3> hot_percentiles{0.7, 0.7 + 0.1, 0.7 + 0.2};
    /// Most of the bars that may be hot: more is no section but the song.
    double max_hot_share = 0.7 - 0.15;
    /// The earliest beat a chart's grid may carry: bars are counted from no
    /// earlier first beat than this when bounding their number.
    double earliest_grid_beat_s = -60.0;
    /// The shortest bar a chart may carry: four beats at 400 per minute.
    double shortest_bar_s = 0.6;

    // Phrases.
    /// A scoring phrase may start every this many bars...
    std::size_t phrase_every_bars = 8;
    /// ...and lasts this many bars...
    std::size_t phrase_bars = 2;
    /// ...when they hold more chart notes than this.
    std::ptrdiff_t phrase_min_notes = 3;

    // Song block.
    /// The preview is the loudest window of this many seconds.
    double preview_s = 10.0;
    /// The tempo range a chart file may carry, per minute; a tempo that is
    /// not a number is stored as the lowest.
    double min_bpm = 20.0;
    double max_bpm = 400.0;
    /// The largest offset a chart file may carry either way, seconds.
    double max_offset_s = 59.0;
};

/// The settings every chart is generated with.
inline constexpr GeneratorSettings generator_settings{};

/// The profile row of `difficulty`.
[[nodiscard]] constexpr const DifficultyProfile& profile_of(core::Difficulty difficulty) noexcept {
    return generator_settings.profiles[core::index(difficulty)];
}

/// One note of the full-density master line, before reduction.
struct MasterNote {
    double time = 0.0;    ///< seconds, snapped
    double sustain = 0.0; ///< seconds; 0 for none
    float strength = 0.0F;
    std::int32_t lane = 0; ///< 0..4
    bool melodic = false;  ///< the candidate carried a melody note

    friend bool operator==(const MasterNote&, const MasterNote&) = default;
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

    [[nodiscard]] static SongTiming of(const core::SongAnalysis& analysis);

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
[[nodiscard]] PitchRange pitch_range(const core::SongAnalysis& analysis);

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
void fix_neighbour_lanes(std::vector<MasterNote>& notes);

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
void dedupe_same_lane(std::vector<ChartNote>& notes);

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
[[nodiscard]] ChartFile generate_chart(const core::SongAnalysis& analysis,
                                       const GenerateMeta& meta);

/// The most bars a song of `span_s` seconds holds at the fastest tempo a
/// chart may carry (400 per minute, bars of 0.6 s). The per-bar lists of the
/// generator (hot-bar flags, bar starts without a grid) stop there, so that
/// a damaged tempo cannot ask for memory out of proportion to the song;
/// every tempo a chart may carry stays within it.
[[nodiscard]] std::size_t max_bars_in(double span_s) noexcept;

} // namespace tavelark::chart
