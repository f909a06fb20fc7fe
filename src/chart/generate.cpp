/*
 * Turns a song analysis into a chart. Onsets and melody notes are merged into candidates, snapped
 * and given lanes to form one master line, in which repeated sections are overwritten with copies
 * of their first occurrence. Each difficulty reduces that line level by level from Expert down to
 * its own, so the notes it keeps are a subset of those kept by harder levels; chords, sustains and
 * phrases are added only afterwards. `SongTiming` is computed once and shared by the stages. The
 * reduction compares neighbouring notes, so the master line must reach it in time order.
 */
#include "chart/generate.hpp"

#include "chart/escalation.hpp"
#include "core/numeric.hpp"
#include "core/timing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace tavelark::chart {
namespace {

constexpr double epsilon = std::numeric_limits<double>::epsilon();
constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr const GeneratorSettings& settings = generator_settings;

bool rises_strictly(const std::vector<double>& beats) {
    for (std::size_t i = 1; i < beats.size(); ++i) {
        // The negation rejects NaN beats as well as equal neighbours, which would give a beat of
        // zero length.
        if (!(beats[i] > beats[i - 1])) {
            return false;
        }
    }
    return true;
}

std::int32_t clamp_lane(std::int32_t lane) {
    return std::clamp(lane, 0, 4);
}

// A time snapped by the constant-tempo ladder anchored at the first beat:
// beat, half, quarter and eighth steps, the first that lies close enough.
double ladder_snap(double t, double first_beat, double beat_length) {
    if (!(beat_length > 0.0)) {
        return t;
    }
    for (const double division : {1.0, 0.5, 0.25, 0.125}) {
        const double step = beat_length * division;
        // With the first beat at 0.5 s, beats of 0.5 s and a tolerance of 0.05 s, a time of 0.77 s
        // is 0.23 s from the nearest beat (1.0) and fails, then matches the half step at 0.75 s. A
        // time close to no step is returned unchanged.
        const double q = first_beat + step * std::round((t - first_beat) / step);
        if (std::fabs(q - t) <= std::fmin(step * 0.5, settings.snap_tolerance_s)) {
            return q;
        }
    }
    return t;
}

// The energy frame nearest an instant; 0 before the song or past the envelope.
float energy_at(const core::SongAnalysis& analysis, double t) {
    if (t < 0.0) {
        return 0.0F;
    }
    // Divides by the hop, so the caller has to rule out a hop of zero first, as `onset_sustain`
    // does.
    const auto index = core::saturating_round<std::size_t>(t / analysis.energy_hop_s);
    return index < analysis.energy.size() ? analysis.energy[index] : 0.0F;
}

// The sustain of a note without melody: up to four beats, cut back before the
// next strong onset, kept only when the song stays loud over all of it.
double onset_sustain(const core::SongAnalysis& analysis, double time, double local_beat) {
    double window = settings.onset_sustain_beats * local_beat;
    const auto& onsets = analysis.onsets;
    // Skips everything up to `sustain_attack_s` after the note, its own attack included, which
    // would otherwise cut the sustain at once.
    auto it = std::partition_point(onsets.begin(), onsets.end(), [&](const core::Onset& o) {
        return o.time_s <= time + settings.sustain_attack_s;
    });
    const double scan_end = time + window;
    for (; it != onsets.end(); ++it) {
        if (it->time_s >= scan_end) {
            break;
        }
        if (it->strength < settings.sustain_cut_strength) {
            continue;
        }
        // Only the first strong onset matters, as later ones lie beyond the cut. If it follows
        // very closely the window can turn negative, which the minimum length test below turns
        // into no sustain.
        window = it->time_s - time - settings.sustain_cut_gap_s;
        break;
    }
    const bool envelope_usable = analysis.energy_hop_s > 0.0 && !analysis.energy.empty();
    if (!(window > settings.min_onset_sustain_s) || !envelope_usable) {
        return 0.0;
    }
    // A very quiet start is judged as if it had the floor energy, so near silence cannot pass
    // merely by being as loud as itself.
    const float floor = settings.sustain_energy_share *
                        std::fmax(energy_at(analysis, time), settings.sustain_energy_floor);
    // A window of 2 s is sampled at 0.5, 1, 1.5 and 2 s after the note. A sample past the envelope
    // reads 0 and so fails any positive floor.
    for (int k = 1; k <= 4; ++k) {
        if (!(energy_at(analysis, time + window * k / 4.0) >= floor)) {
            return 0.0;
        }
    }
    return window;
}

} // namespace

std::size_t max_bars_in(double span_s) noexcept {
    // A negative or NaN span counts as 0 bars and a started bar counts as whole. `hot_bar_flags`
    // and `place_phrases` use this as a cap on how much they allocate.
    return core::saturating_cast<std::size_t>(
        std::ceil(std::fmax(span_s, 0.0) / settings.shortest_bar_s));
}

SongTiming SongTiming::of(const core::SongAnalysis& analysis) {
    SongTiming timing;
    // A tempo that is zero, negative or NaN becomes epsilon here, giving an enormous but finite
    // beat length instead of a division by zero.
    timing.beat_length = 60.0 / std::fmax(analysis.bpm, epsilon);
    timing.first_beat = analysis.beats.empty() ? 0.0 : analysis.beats.front();
    timing.grid = BeatGrid::from_beats(analysis.beats).with_downbeats(analysis.downbeats);
    // `local_beat` subtracts neighbouring beats, so it needs at least two of them, and strictly
    // rising ones for a positive length.
    timing.grid_usable = timing.grid.beats.size() >= 2 && rises_strictly(timing.grid.beats);
    return timing;
}

double SongTiming::local_beat(double t) const {
    if (!grid_usable) {
        return beat_length;
    }
    const auto& beats = grid.beats;
    const auto after = std::upper_bound(beats.begin(), beats.end(), t);
    // Picks the interval that holds `t`; times outside the grid take the first or last interval.
    // For beats 1.0, 1.5 and 2.1, a time of 1.5 gives index 1 and a length of 0.6, while 9.0 gives
    // index 2, which is pulled back to 1 because the last beat has no successor.
    std::size_t i =
        after == beats.begin() ? 0 : static_cast<std::size_t>(after - beats.begin()) - 1;
    i = std::min(i, beats.size() - 2);
    return beats[i + 1] - beats[i];
}

double SongTiming::release_at(double t) const {
    return release_for(local_beat(t));
}

double release_for(double local_beat) noexcept {
    const double per_minute = 60.0 / local_beat;
    // The share of the beat grows with the tempo, from an eighth over a sixth to a quarter, which
    // offsets part of the beat's own shrinking. In the middle range a beat of 0.6 s gives a
    // release of 0.1 s.
    if (per_minute < settings.release_slow_below_bpm) {
        return local_beat / 8.0;
    }
    if (per_minute > settings.release_fast_above_bpm) {
        return local_beat / 4.0;
    }
    return local_beat / 6.0;
}

PitchRange pitch_range(const core::SongAnalysis& analysis) {
    std::optional<PitchRange> range;
    for (const auto& note : analysis.melody) {
        // A NaN taken as the first pitch would stay in the range for good, since every later
        // comparison with it is false.
        if (std::isnan(note.midi)) {
            continue;
        }
        if (!range) {
            range = PitchRange{note.midi, note.midi};
        } else {
            range->lowest = std::min(range->lowest, note.midi);
            range->highest = std::max(range->highest, note.midi);
        }
    }
    return range.value_or(PitchRange{});
}

std::uint64_t time_hash(double time_s) noexcept {
    // Times that round to the same millisecond hash alike, and nothing random enters, so the same
    // analysis gives the same lanes on each run.
    const auto ms = core::saturating_round<std::int64_t>(time_s * 1000.0);
    std::uint64_t z = static_cast<std::uint64_t>(ms) + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31U);
}

std::vector<Selected> select_candidates(const core::SongAnalysis& analysis,
                                        const SongTiming& timing) {
    const auto& melody = analysis.melody;
    std::vector<bool> claimed(melody.size(), false);
    std::vector<Selected> candidates;
    candidates.reserve(analysis.onsets.size() + melody.size());

    for (const auto& onset : analysis.onsets) {
        std::optional<std::size_t> winner;
        double best = infinity;
        for (std::size_t i = 0; i < melody.size(); ++i) {
            const auto& note = melody[i];
            const double distance = std::fabs(onset.time_s - note.time_s);
            const bool near_start = distance <= settings.melody_start_window_s;
            const bool inside = note.time_s <= onset.time_s && note.end_s > onset.time_s &&
                                onset.time_s - note.time_s <= settings.melody_inside_window_s;
            // The nearest melody start wins, and the earlier entry on a tie because the distance
            // must be strictly smaller. A note already claimed may be chosen again, so several
            // onsets can share one melody note.
            if ((near_start || inside) && (!winner || distance < best)) {
                winner = i;
                best = distance;
            }
        }
        // Time and strength stay those of the onset; the melody note adds only its end and pitch.
        Selected candidate{onset.time_s, onset.strength, onset.brightness, std::nullopt};
        if (winner) {
            claimed[*winner] = true;
            candidate.melody = CandidateMelody{melody[*winner].end_s, melody[*winner].midi};
        }
        candidates.push_back(candidate);
    }
    for (std::size_t i = 0; i < melody.size(); ++i) {
        // A melody note no onset picked up becomes a candidate of its own. Its brightness of 0 has
        // no effect, since `master_notes` reads brightness only for candidates without melody.
        if (!claimed[i]) {
            const auto& note = melody[i];
            candidates.push_back(
                {note.time_s, note.strength, 0.0F, CandidateMelody{note.end_s, note.midi}});
        }
    }
    // Stability matters at equal times: the onsets were added first and stay ahead of the
    // melody-only candidates, so `merge_candidates` keeps the onset and hands the melody over to
    // it.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Selected& a, const Selected& b) {
                         return core::total_order_less(a.time, b.time);
                     });
    return merge_candidates(candidates, analysis, timing);
}

std::vector<Selected> merge_candidates(const std::vector<Selected>& candidates,
                                       const core::SongAnalysis& analysis,
                                       const SongTiming& timing) {
    double hold = -infinity;
    std::vector<Selected> kept;
    for (const Selected& candidate : candidates) {
        // Comes before the hold logic, so a candidate too weak to be charted cannot hold off
        // others either.
        if (candidate.strength < settings.min_candidate_strength) {
            continue;
        }
        // Tests the time before snapping, like the hold itself. Candidates with melody pass even
        // during a hold.
        if (!candidate.melody && candidate.time < hold) {
            continue;
        }
        if (candidate.melody && candidate.strength >= settings.hold_min_strength) {
            // A long, strong melody note holds off the onsets under it.
            const double local = timing.local_beat(candidate.time);
            const double length = candidate.melody->end - candidate.time;
            if (length >= std::fmax(local / 2.0, settings.long_note_min_s)) {
                // With a local beat of 0.5 s, a melody note from 10 s to 13 s is capped at four
                // beats, so the hold ends at 12 s less the release. The next qualifying melody
                // note replaces this value.
                hold = candidate.time + std::fmin(length, 4.0 * local) - release_for(local);
            }
        }
        // The beat grid has the first say; the ladder's result is used only where the grid offers
        // no point.
        const double time =
            timing.grid.quantize(candidate.time, settings.snap_tolerance_s)
                .value_or(ladder_snap(candidate.time, timing.first_beat, timing.beat_length));
        // A time that is not finite cannot be charted at all.
        if (!std::isfinite(time) || time < 0.0 || time > analysis.duration_s) {
            continue;
        }
        if (!kept.empty()) {
            Selected& last = kept.back();
            const double gap = time - last.time;
            // The earlier candidate keeps its place, even against a stronger one. Snapping can put
            // a time at or before the last kept one; such a gap also counts as too small, so with
            // a positive minimum gap the kept times rise strictly.
            if (gap < settings.min_candidate_gap_s) {
                // Saves the pitch of a dropped melody candidate by giving it to the kept onset,
                // whose time and strength do not change.
                if (candidate.melody && gap <= settings.melody_handover_gap_s && !last.melody) {
                    last.melody = candidate.melody;
                }
                continue;
            }
        }
        Selected snapped = candidate;
        snapped.time = time;
        kept.push_back(snapped);
    }
    return kept;
}

std::vector<MasterNote> master_notes(const core::SongAnalysis& analysis, const SongTiming& timing,
                                     const std::vector<Selected>& candidates) {
    struct Cursor {
        double time;
        float midi;
        std::int32_t lane;
    };
    const PitchRange range = pitch_range(analysis);
    // The last melody note placed. Candidates without melody leave it untouched, so a melody keeps
    // its contour across percussive notes in between.
    std::optional<Cursor> cursor;
    std::vector<MasterNote> notes;
    notes.reserve(candidates.size());

    for (const Selected& c : candidates) {
        const double local = timing.local_beat(c.time);
        std::int32_t lane = 0;
        if (!c.melody) {
            // A brightness of 0.5 gives 2, and the hash of the time then moves it by -1, 0 or 1,
            // so the lane is 1, 2 or 3.
            const auto bright =
                core::saturating_cast<std::int32_t>(std::floor(c.brightness * 5.0F));
            const auto nudge = static_cast<std::int32_t>(time_hash(c.time) % 3U) - 1;
            // Bounded before the sum: a brightness far outside 0..1 only ever
            // lands on an outer lane, and must not overflow on its way there.
            lane = clamp_lane(std::clamp(bright, -2, 6) + nudge);
        } else {
            const float midi = c.melody->midi;
            if (cursor && c.time - cursor->time <= settings.melody_follow_beats * local) {
                const float d = midi - cursor->midi;
                const float size = std::fabs(d);
                // The size of the pitch change sets the lane step and its sign the direction: from
                // pitch 60 on lane 1 to pitch 64 the change is 4, the step 2 and the new lane 3.
                const std::int32_t step = size < 0.5F ? 0 : size < 2.5F ? 1 : size < 5.5F ? 2 : 3;
                lane = clamp_lane(cursor->lane + (d < 0.0F ? -step : step));
            } else {
                const float spread = range.highest - range.lowest;
                // A melody on a single pitch has no width to divide by and goes to the middle
                // lane; the negation sends a NaN spread there too.
                if (!(spread >= std::numeric_limits<float>::epsilon())) {
                    lane = 2;
                } else {
                    const float p = std::clamp((midi - range.lowest) / spread, 0.0F, 1.0F);
                    // The highest pitch has p = 1 and would give lane 5, hence the upper bound of
                    // 4.
                    lane = std::min(core::saturating_cast<std::int32_t>(p * 5.0F), 4);
                }
            }
            // Stores the lane as it is before the jump limit below, so the next relative step
            // starts from the lane the pitch asked for, which may differ from the lane charted.
            cursor = Cursor{c.time, midi, lane};
        }
        if (!notes.empty()) {
            const std::int32_t previous = notes.back().lane;
            // Applies between any two consecutive notes, with or without melody. If the limit were
            // 2, a note asking for lane 4 after lane 0 would get lane 2.
            lane = clamp_lane(std::clamp(lane, previous - settings.max_lane_jump,
                                         previous + settings.max_lane_jump));
            // Only notes without melody are moved here; a repeated pitch may keep its lane unless
            // `fix_neighbour_lanes` finds the two too close. Lane 4 has no lane above it and turns
            // back to 3.
            if (!c.melody && lane == previous &&
                c.time - notes.back().time < settings.same_lane_gap_s) {
                lane = previous == 4 ? 3 : lane + 1;
            }
        }

        double sustain = 0.0;
        if (c.melody) {
            // Measured from the snapped time to the unsnapped end, so a note moved later gets
            // shorter. An end before the start gives a negative length, which fails the test and
            // leaves no sustain.
            const double length = c.melody->end - c.time;
            if (length >= std::fmax(local / 2.0, settings.long_note_min_s)) {
                sustain = std::fmin(length, settings.max_melody_sustain_beats * local);
            }
        } else {
            sustain = onset_sustain(analysis, c.time, local);
        }
        notes.push_back({c.time, sustain, c.strength, lane, c.melody.has_value()});
    }
    // Has to wait until all lanes are set, because it looks at the note after the one it moves as
    // well as the one before.
    fix_neighbour_lanes(notes);
    return notes;
}

void fix_neighbour_lanes(std::vector<MasterNote>& notes) {
    const double too_close_s = settings.neighbour_gap_s;
    // Runs left to right, so each note is compared with a neighbour whose lane is already final.
    // Three close notes on lane 2 become 2, 3, 2: moving the second also settles the third.
    for (std::size_t i = 1; i < notes.size(); ++i) {
        MasterNote& note = notes[i];
        const MasterNote& previous = notes[i - 1];
        if (!(note.time - previous.time < too_close_s) || note.lane != previous.lane) {
            continue;
        }
        const bool next_close = i + 1 < notes.size() && notes[i + 1].time - note.time < too_close_s;
        if (!next_close) {
            note.lane = note.lane + 1 > 4 ? note.lane - 1 : note.lane + 1;
        } else if (note.lane == 4) {
            // An outer lane has only one lane beside it. If the next note sits there, that note is
            // moved in its own turn.
            note.lane = 3;
        } else if (note.lane == 0) {
            note.lane = 1;
        } else {
            // Avoids making a new clash with the next note: for lanes 2, 2, 3 the middle note goes
            // to 1, not 3.
            note.lane = notes[i + 1].lane == note.lane + 1 ? note.lane - 1 : note.lane + 1;
        }
    }
}

void unify_repeats(const core::SongAnalysis& analysis, const SongTiming& timing,
                   std::vector<MasterNote>& notes) {
    const auto& beats = analysis.beats;
    const std::size_t n_beats = beats.size();
    if (analysis.repeats.empty() || n_beats < 2) {
        return;
    }
    // Repeats are applied in list order on the same notes, so a later one can copy what an earlier
    // one wrote. The notes are not in time order in between, which is why the loops below scan all
    // of them.
    for (const core::Repeat& repeat : analysis.repeats) {
        const std::size_t a = repeat.first_beat;
        const std::size_t b = repeat.second_beat;
        const std::size_t n = repeat.beats;
        // Written without sums so that damaged indices cannot wrap around.
        if (n == 0 || a >= n_beats || n >= n_beats - a || b > n_beats || n > n_beats - b || b < a ||
            b - a < n) {
            continue;
        }
        const double first_start = beats[a];
        const double first_end = beats[a + n];
        const double second_start = beats[b];
        // When the second stretch uses up the beats, the end of the song stands in for the missing
        // closing beat, as it does in the lambda below.
        const double second_end = b + n == n_beats ? analysis.duration_s : beats[b + n];
        auto second_beat_length = [&](std::size_t k) {
            const std::size_t i = b + k;
            return (i + 1 == n_beats ? analysis.duration_s : beats[i + 1]) - beats[i];
        };

        // Collected apart from `notes`, which is being iterated and must not grow meanwhile.
        std::vector<MasterNote> copies;
        for (const MasterNote& note : notes) {
            if (!(note.time >= first_start && note.time < first_end)) {
                continue;
            }
            std::size_t at_or_before = 0;
            for (std::size_t i = a; i <= a + n; ++i) {
                if (beats[i] <= note.time) {
                    ++at_or_before;
                }
            }
            // Turns the count of beats at or before the note into an interval number, kept in
            // 0..n-1 so that the reads of the next beat stay within the stretch.
            const std::size_t k = at_or_before == 0 ? 0 : std::min(at_or_before - 1, n - 1);
            const double first_length = std::fmax(beats[a + k + 1] - beats[a + k], epsilon);
            // The note keeps its relative place within the beat. At 10.25 s in a beat from 10.0 to
            // 10.5 s, f is 0.5; in a matching beat from 40.0 to 40.6 s the copy lands at 40.3 s
            // and its sustain grows by 1.2.
            const double f = (note.time - beats[a + k]) / first_length;
            const double second_length = second_beat_length(k);
            const double time = beats[b + k] + f * second_length;
            MasterNote copy = note;
            copy.time = timing.grid.quantize(time, settings.snap_tolerance_s).value_or(time);
            copy.sustain = note.sustain * (second_length / first_length);
            copies.push_back(copy);
        }
        // Clears the second stretch before the copies go in, so they replace its notes rather than
        // mix with them. If the first stretch is empty, the second ends up empty too.
        std::erase_if(notes, [&](const MasterNote& note) {
            return note.time >= second_start && note.time < second_end;
        });
        notes.insert(notes.end(), copies.begin(), copies.end());
    }
    // Restores the time order that the copies appended at the end have broken.
    std::stable_sort(notes.begin(), notes.end(), [](const MasterNote& x, const MasterNote& y) {
        return core::total_order_less(x.time, y.time);
    });
}

namespace {

// Drops every second note of each over-long run, keeping its first and last.
std::vector<MasterNote> thin_runs(const std::vector<MasterNote>& pool, std::size_t max_run) {
    std::vector<MasterNote> out;
    out.reserve(pool.size());
    for (std::size_t start = 0; start < pool.size();) {
        std::size_t end = start + 1;
        while (end < pool.size() && pool[end].time - pool[end - 1].time < settings.run_gap_s) {
            ++end;
        }
        const std::size_t length = end - start;
        for (std::size_t i = start; i < end; ++i) {
            const std::size_t in_run = i - start;
            // With a limit of 4, a run of 6 loses positions 1 and 3; position 5 is odd but stays
            // as the last note, leaving 0, 2, 4 and 5. A run within the limit is untouched.
            const bool dropped = length > max_run && in_run % 2 == 1 && i + 1 != end;
            if (!dropped) {
                out.push_back(pool[i]);
            }
        }
        start = end;
    }
    return out;
}

struct Budgets {
    std::optional<std::size_t> hot; // with `cold`, when the level splits its budget
    std::size_t cold = 0;           // the single budget when `hot` is absent
};

// The strongest notes within their budgets, none closer than the level's
// spacing to another chosen note; in time order.
std::vector<MasterNote> thin_to_target(const std::vector<MasterNote>& pool, const Budgets& budgets,
                                       double min_spacing, const std::vector<bool>& flags,
                                       double first_beat, double bar_length) {
    // Indices are sorted instead of notes, so that sorting the chosen indices at the end brings
    // back time order. Among equally strong notes the earlier one is tried first.
    std::vector<std::size_t> order(pool.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        return pool[x].strength > pool[y].strength;
    });

    std::vector<double> chosen_times;
    std::vector<std::size_t> chosen;
    std::size_t hot_used = 0;
    std::size_t cold_used = 0;
    for (const std::size_t i : order) {
        const MasterNote& note = pool[i];
        std::size_t* used = &cold_used;
        std::size_t limit = budgets.cold;
        if (budgets.hot) {
            if (in_hot_bar(flags, note.time, first_beat, bar_length)) {
                used = &hot_used;
                limit = *budgets.hot;
            }
            // One full budget does not end the search, since weaker notes may still fit the other
            // one. With a single budget the loop can stop.
            if (*used >= limit) {
                continue;
            }
        } else if (cold_used >= budgets.cold) {
            break;
        }
        // `chosen_times` is kept sorted, so checking the two neighbours of the insertion point
        // covers all chosen notes. With a spacing of 0.2 s and 1.0 and 1.5 s already taken, a note
        // at 1.35 s is refused.
        const auto at = std::lower_bound(chosen_times.begin(), chosen_times.end(), note.time);
        const bool close_after = at != chosen_times.end() && *at - note.time < min_spacing;
        const bool close_before = at != chosen_times.begin() && note.time - *(at - 1) < min_spacing;
        if (close_after || close_before) {
            continue;
        }
        chosen_times.insert(at, note.time);
        chosen.push_back(i);
        // Counted only after the spacing test, so a refused note uses up no budget.
        ++*used;
    }
    std::sort(chosen.begin(), chosen.end());
    std::vector<MasterNote> out;
    out.reserve(chosen.size());
    for (const std::size_t i : chosen) {
        out.push_back(pool[i]);
    }
    return out;
}

} // namespace

std::vector<MasterNote> reduction_chain(const std::vector<MasterNote>& notes,
                                        core::Difficulty target, const core::SongAnalysis& analysis,
                                        const SongTiming& timing) {
    const double beat_length = timing.beat_length;
    const double first_beat = timing.first_beat;
    const double bar_length = 4.0 * beat_length;
    const std::vector<bool> flags = hot_bar_flags(analysis, timing);
    const auto hot_bars = static_cast<std::size_t>(std::count(flags.begin(), flags.end(), true));

    std::optional<double> hot_rate;
    if (beat_length > 0.0 && hot_bars > 0 && !notes.empty()) {
        const auto in_hot = std::count_if(notes.begin(), notes.end(), [&](const MasterNote& m) {
            return in_hot_bar(flags, m.time, first_beat, bar_length);
        });
        if (in_hot > 0) {
            // Notes per beat the master line itself has in its hot bars: 40 notes in 4 hot bars
            // give 2.5. It serves as the hot rate of the first level only.
            hot_rate = static_cast<double>(in_hot) / (4.0 * static_cast<double>(hot_bars));
        }
    }

    const double total_beats = analysis.duration_s / beat_length;
    std::vector<MasterNote> current = notes;
    // The loop has no condition of its own and counts down, so it relies on `target` not lying
    // above Expert.
    for (auto level = core::index(core::Difficulty::Expert);; --level) {
        const DifficultyProfile& row = settings.profiles[level];
        std::vector<MasterNote> pool;
        for (const MasterNote& note : current) {
            if (note.strength >= row.strength_floor) {
                pool.push_back(note);
            }
        }
        const double target_rate = row.target_notes_per_beat;
        if (beat_length > 0.0) {
            Budgets budgets;
            const double hot_beats = 4.0 * static_cast<double>(hot_bars);
            if (hot_rate && hot_bars > 0) {
                // With a hot rate of 2.5, a target of 1.5, 4 hot bars and 100 beats in all, the
                // hot bars may hold 2.5 × 16 = 40 notes and the rest 1.5 × 84 = 126.
                budgets.hot = core::saturating_round<std::size_t>(
                    std::fmax(*hot_rate, target_rate) * hot_beats);
                budgets.cold = std::max<std::size_t>(
                    core::saturating_round<std::size_t>(target_rate *
                                                        std::fmax(total_beats - hot_beats, 0.0)),
                    1);
            } else {
                budgets.cold = std::max<std::size_t>(
                    core::saturating_round<std::size_t>(total_beats * target_rate), 1);
            }
            pool = thin_to_target(pool, budgets, row.min_spacing_s, flags, first_beat, bar_length);
        } else {
            // Without a tempo there are no beats to derive a budget from, so spacing alone thins
            // the notes, and of two close ones the earlier stays whatever its strength.
            std::vector<MasterNote> spaced;
            for (const MasterNote& note : pool) {
                if (spaced.empty() || note.time - spaced.back().time >= row.min_spacing_s) {
                    spaced.push_back(note);
                }
            }
            pool = std::move(spaced);
        }
        current = thin_runs(pool, row.max_run_notes);
        // Hands this level's target to the next easier one as its hot rate. This happens even if
        // there was no rate before; the check on `hot_bars` above still keeps the budget single in
        // a song without hot bars.
        hot_rate = target_rate;
        if (level == core::index(target)) {
            break;
        }
    }
    return current;
}

std::vector<ChartNote> place_derived_notes(const core::SongAnalysis& analysis,
                                           const SongTiming& timing,
                                           const DifficultyProfile& profile,
                                           const std::vector<MasterNote>& kept) {
    if (kept.empty()) {
        return {};
    }
    const std::size_t n = kept.size();
    const std::int32_t lanes = profile.lanes == 0 ? 1 : std::min<std::int32_t>(profile.lanes, 5);

    std::vector<float> strengths;
    strengths.reserve(n);
    for (const MasterNote& note : kept) {
        strengths.push_back(note.strength);
    }
    std::sort(strengths.begin(), strengths.end(),
              [](float x, float y) { return core::total_order_less(y, x); });
    // Strengths are in descending order, so for an even count this is the lower of the two middle
    // values.
    const float median = strengths[n / 2];
    auto cut_off = [&](float share) {
        if (!(share > 0.0F)) {
            return std::numeric_limits<float>::infinity();
        }
        // With 20 notes and a share of 0.25, c is 5 and the cut is the fifth strongest value.
        // Notes tied with it pass as well. A share of zero or less gives infinity, which no finite
        // strength reaches.
        const auto c = core::saturating_cast<std::size_t>(std::ceil(share * static_cast<float>(n)));
        return strengths[std::min(c == 0 ? 0 : c - 1, n - 1)];
    };
    const float chord_cut = cut_off(profile.chord_share);
    const float triple_cut = cut_off(profile.chord_share / settings.triple_share_divisor);

    auto base_lane = [&](std::int32_t lane) {
        if (lanes == 5) {
            return lane;
        }
        // Spreads five lanes over fewer: with 3 lanes, master lanes 0, 2 and 4 become 0, 1 and 2.
        const auto folded =
            core::saturating_round<std::int32_t>(static_cast<double>(lane) * (lanes - 1) * 0.25);
        return std::clamp(folded, 0, lanes - 1);
    };

    std::vector<ChartNote> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const MasterNote& note = kept[i];
        const std::int32_t base = base_lane(note.lane);
        const double gap_next = (i + 1 < n ? kept[i + 1].time : analysis.duration_s) - note.time;

        double sustain = 0.0;
        if (profile.allow_sustain && note.sustain > 0.0 &&
            (note.melodic || gap_next >= profile.sustain_min_gap_s)) {
            // Ends the sustain one release before the next note, or before the end of the song for
            // the last note. What is left may be too short or negative and then becomes 0.
            const double s = std::fmin(note.sustain, gap_next - timing.release_at(note.time));
            sustain = s > settings.min_chart_sustain_s ? s : 0.0;
        }

        const double gap_previous = out.empty() ? infinity : note.time - out.back().time;
        // Compares folded lanes, not master lanes: with 2 lanes, lanes 3 and 4 both fold to 1 and
        // so do not count as a change.
        const bool hopo = profile.allow_hopo && gap_previous <= profile.hopo_max_gap_s && i > 0 &&
                          base != base_lane(kept[i - 1].lane);

        std::int32_t size = 1;
        // Being strictly above the median matters when all strengths are equal: each note then
        // meets the cut, yet none becomes a chord. The infinite gap before the first note passes
        // the spacing test.
        if (note.strength >= chord_cut && note.strength > median && sustain == 0.0 &&
            gap_next >= settings.chord_gap_after_spacings * profile.min_spacing_s &&
            gap_previous >= settings.chord_gap_before_spacings * profile.min_spacing_s) {
            size =
                std::min<std::int32_t>(note.strength >= triple_cut ? 3 : 2, profile.max_chord_size);
        }
        for (std::int32_t k = 0; k < size; ++k) {
            // Notes are stacked upwards, and one that would leave the lanes is mirrored below the
            // base: base 3 with three notes on 5 lanes gives 3, 4 and 1.
            const std::int32_t lane =
                std::clamp(base + k < lanes ? base + k : base - k, 0, lanes - 1);
            out.push_back({note.time, static_cast<std::uint8_t>(lane), sustain, hopo && size == 1});
        }
    }
    // Needed because clamping on a narrow layout can put two notes of a chord on the same lane.
    dedupe_same_lane(out);
    return out;
}

void dedupe_same_lane(std::vector<ChartNote>& notes) {
    std::stable_sort(notes.begin(), notes.end(), [](const ChartNote& x, const ChartNote& y) {
        if (core::total_order_less(x.time, y.time)) {
            return true;
        }
        if (core::total_order_less(y.time, x.time)) {
            return false;
        }
        return x.lane < y.lane;
    });
    std::vector<ChartNote> kept;
    kept.reserve(notes.size());
    for (const ChartNote& note : notes) {
        // Looking at the last kept note is enough, because sorting by time and then lane places
        // exact duplicates side by side. The first of them survives.
        if (!kept.empty() && kept.back().lane == note.lane &&
            std::fabs(note.time - kept.back().time) < 1e-9) {
            continue;
        }
        kept.push_back(note);
    }
    notes = std::move(kept);
}

std::vector<ChartPhrase> place_phrases(const core::SongAnalysis& analysis, const SongTiming& timing,
                                       const std::vector<ChartNote>& notes) {
    const double bar_length = 4.0 * timing.beat_length;
    if (notes.empty() || !(bar_length > 0.0)) {
        return {};
    }
    std::vector<double> starts;
    if (timing.grid_usable) {
        starts = timing.grid.bar_starts();
    } else {
        // Without a usable grid, bars are counted from time 0 and only whole bars are laid.
        const double whole = std::floor(analysis.duration_s / bar_length);
        // Bars shorter than a chart's fastest tempo allows are laid only as
        // far as the song holds bars of that tempo (see `max_bars_in`).
        const auto count =
            std::min(whole > 0.0 ? core::saturating_cast<std::size_t>(whole) : std::size_t{0},
                     max_bars_in(analysis.duration_s));
        starts.reserve(count);
        for (std::size_t k = 0; k < count; ++k) {
            starts.push_back(static_cast<double>(k) * bar_length);
        }
    }

    std::vector<double> times;
    times.reserve(notes.size());
    for (const ChartNote& note : notes) {
        times.push_back(note.time);
    }
    // The binary searches below need ascending times, so the caller may pass notes in any order.
    std::sort(times.begin(), times.end(), core::total_order_less);

    std::vector<ChartPhrase> phrases;
    // If phrases came every 8 bars and lasted 2, they would span bars 8 to 10, 16 to 18 and so on,
    // never starting at bar 0. The step must be positive, or the loop would not advance.
    for (std::size_t s = settings.phrase_every_bars;; s += settings.phrase_every_bars) {
        const std::size_t e = s + settings.phrase_bars;
        if (e >= starts.size() || starts[e] >= analysis.duration_s) {
            break;
        }
        const auto from = std::lower_bound(times.begin(), times.end(), starts[s]);
        // The upper bound includes a note exactly on the closing bar line. Each note of a chord
        // has its own entry and counts separately.
        const auto to = std::upper_bound(times.begin(), times.end(), starts[e]);
        if (to - from > settings.phrase_min_notes) {
            phrases.push_back({starts[s], starts[e]});
        }
    }
    return phrases;
}

std::vector<MasterNote> master_line(const core::SongAnalysis& analysis, const SongTiming& timing) {
    std::vector<MasterNote> master =
        master_notes(analysis, timing, select_candidates(analysis, timing));
    // Done once on the master line, before any reduction, so all difficulties start from the same
    // matched repeats.
    unify_repeats(analysis, timing, master);
    return master;
}

ChartDef generate_difficulty(const core::SongAnalysis& analysis, const SongTiming& timing,
                             const std::vector<MasterNote>& master,
                             const DifficultyProfile& profile) {
    const std::vector<MasterNote> kept =
        reduction_chain(master, profile.difficulty, analysis, timing);
    ChartDef def;
    def.difficulty = profile.difficulty;
    def.lanes = 5;
    def.notes = place_derived_notes(analysis, timing, profile, kept);
    def.phrases = place_phrases(analysis, timing, def.notes);
    return def;
}

namespace {

// The loudest ten seconds of the song, by a running 32-bit sum.
std::optional<double> preview_start(const core::SongAnalysis& analysis) {
    const auto& energy = analysis.energy;
    const double hop = analysis.energy_hop_s;
    if (energy.empty() || !(hop > 0.0)) {
        return std::nullopt;
    }
    const auto window = core::saturating_cast<std::size_t>(settings.preview_s / hop);
    if (energy.size() <= window) {
        // A song no longer than the window has nothing to choose from, so the preview starts at
        // the beginning.
        return 0.0;
    }
    float sum = 0.0F;
    for (std::size_t i = 0; i < window; ++i) {
        sum += energy[i];
    }
    float best = sum;
    std::size_t best_start = 0;
    for (std::size_t start = 1; start + window <= energy.size(); ++start) {
        // Slides the window by one frame, adding the one that enters and subtracting the one that
        // leaves. Only a strictly larger sum replaces the best, so the earliest of equally loud
        // windows wins.
        sum += energy[start + window - 1];
        sum -= energy[start - 1];
        if (sum > best) {
            best = sum;
            best_start = start;
        }
    }
    return static_cast<double>(best_start) * hop;
}

} // namespace

ChartFile generate_chart(const core::SongAnalysis& analysis, const GenerateMeta& meta) {
    // A tempo that is not a number reads as no tempo at all, like 0.
    const double bpm = std::isnan(analysis.bpm)
                           ? settings.min_bpm
                           : std::clamp(analysis.bpm, settings.min_bpm, settings.max_bpm);
    // Built from the analysed tempo, not the clamped `bpm` above, which goes only into the song's
    // header.
    const SongTiming timing = SongTiming::of(analysis);
    const std::vector<MasterNote> master = master_line(analysis, timing);

    ChartFile chart;
    chart.format_version = 1;
    for (const DifficultyProfile& profile : settings.profiles) {
        chart.charts.push_back(generate_difficulty(analysis, timing, master, profile));
    }
    chart.song.title = meta.title;
    chart.song.artist = meta.artist;
    chart.song.audio = meta.audio;
    chart.song.bpm = bpm;
    chart.song.offset_s =
        std::clamp(timing.first_beat, -settings.max_offset_s, settings.max_offset_s);
    chart.song.preview_start_s = preview_start(analysis);
    chart.song.duration_s = analysis.duration_s;

    // An unusable grid is left out of the chart, so a reader then has only the tempo and offset to
    // go by.
    if (timing.grid_usable) {
        chart.grid = timing.grid;
    }
    return chart;
}

} // namespace tavelark::chart
