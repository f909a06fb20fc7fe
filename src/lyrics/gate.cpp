/*
 * Checks aligned lyric lines against their line stamps and repairs the alignment in place. `gate`
 * pairs line starts with stamps by index, lets `verdict_of` judge the pairs by median, drift and
 * consensus, and then adjusts that verdict for a time warp and for weak acoustic evidence. The
 * verdict steers the rest: words are demoted first, then whole lines fall back, then `respread`
 * gives the estimated words new times. Lines are erased last, because the earlier steps match
 * lines to stamps by index.
 */
#include "lyrics/gate.hpp"

#include "core/timing.hpp"
#include "lyrics/align.hpp"
#include "lyrics/emissions.hpp"
#include "lyrics/words.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace tavelark::lyrics {

namespace {

// Seconds given to each estimated word at an open end of a line.
constexpr double open_end_word_s = 0.3;
// Seconds a fallen-back line runs when the next line has no stamp.
constexpr double fallback_line_s = 3.0;
// The shortest line the fallback places, seconds.
constexpr double least_line_s = 0.5;
// Slack of the squeezed-word test, so that a word of exactly one frame per
// letter counts as squeezed despite rounding.
constexpr double squeeze_slack_s = 0.000000001;

// Leaves the word's old times in place; `respread` overwrites them later. Callers that need the
// letter count must read it before this call clears it.
void demote(AlignedWord& word) {
    word.estimated = true;
    word.conf = 0.0F;
    word.chars.clear();
}

bool has_heard_word(const AlignedLine& line) {
    return std::ranges::any_of(line.words, [](const AlignedWord& w) { return !w.estimated; });
}

// Verdicts under which stamps may move a line. `Failed` is among them: its lines are placed on the
// stamps as they stand, with no shift.
bool is_trusting(const Verdict& verdict) {
    return std::holds_alternative<verdict::SameMaster>(verdict) ||
           std::holds_alternative<verdict::ShiftedMaster>(verdict) ||
           std::holds_alternative<verdict::Failed>(verdict) ||
           std::holds_alternative<verdict::Stretched>(verdict);
}

// An index past the last line gives no stamp, so callers may ask for the line after the last one.
std::optional<double> stamp_of(const Transcript& reference, std::size_t line) {
    if (line < reference.lines().size()) {
        return reference.lines()[line].stamp_s;
    }
    return std::nullopt;
}

// Shares [a, b] evenly among `count` words from `first`.
void spread(std::span<AlignedWord> words, double a, double b) {
    // A word's end uses the same formula as the next word's start, so neighbours meet without a
    // gap and rounding does not build up along the line.
    const auto n = static_cast<double>(words.size());
    for (std::size_t k = 0; k < words.size(); ++k) {
        words[k].start_s = a + (b - a) * static_cast<double>(k) / n;
        words[k].end_s = a + (b - a) * static_cast<double>(k + 1) / n;
    }
}

// Spreads each run of estimated words of a line over the room its heard
// neighbours leave, then sets the line's bounds from its words.
void respread(AlignedLine& line) {
    std::vector<AlignedWord>& words = line.words;
    if (words.empty()) {
        return;
    }
    for (std::size_t i = 0; i < words.size();) {
        if (!words[i].estimated) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < words.size() && words[j].estimated) {
            ++j;
        }
        const std::size_t n = j - i;
        const bool before = i > 0;
        const bool after = j < words.size();
        // These bounds stay in use when no word of the line was heard, so a fallen-back line keeps
        // the room the fallback gave it.
        double a = line.start_s;
        double b = line.end_s;
        if (before && after) {
            a = words[i - 1].end_s;
            // If the heard neighbours overlap, the room shrinks to zero length instead of running
            // backwards.
            b = std::fmax(words[j].start_s, a);
        } else if (after) {
            b = words[j].start_s;
            // Counts back from the first heard word: two estimated words before one at 10.0 s
            // start at 9.4 s. The clamp keeps the run from starting before the song.
            a = std::fmax(b - open_end_word_s * static_cast<double>(n), 0.0);
        } else if (before) {
            a = words[i - 1].end_s;
            b = a + open_end_word_s * static_cast<double>(n);
        }
        spread(std::span(words).subspan(i, n), a, b);
        i = j;
    }
    line.start_s = words.front().start_s;
    line.end_s = words.back().end_s;
}

} // namespace

double upper_median(std::vector<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    std::ranges::sort(values, core::total_order_less);
    // With an even count this is the upper of the two middle values: 1 2 3 4 gives index 2, the
    // value 3.
    return values[values.size() / 2];
}

Judgement verdict_of(std::span<const StampPair> pairs, const GateSettings& settings,
                     double length_s) {
    if (pairs.empty()) {
        return {.verdict = verdict::NoReference{}};
    }
    double largest = -std::numeric_limits<double>::infinity();
    double smallest = std::numeric_limits<double>::infinity();
    for (const StampPair& pair : pairs) {
        largest = std::fmax(largest, pair.stamp);
        smallest = std::fmin(smallest, pair.stamp);
    }
    if (largest > length_s + settings.past_end_s) {
        return {.verdict = verdict::DifferentEdit{}};
    }
    const bool finite_length = std::isfinite(length_s);
    // Both conditions must hold. With the defaults and a 200 s song, a last stamp at 90 s is
    // before the half and 110 s short of the end, so it is another edit; one at 130 s passes here.
    if (finite_length && largest < length_s * settings.early_share &&
        length_s - largest > settings.early_gap_s) {
        return {.verdict = verdict::DifferentEdit{}};
    }

    std::vector<double> deltas;
    deltas.reserve(pairs.size());
    for (const StampPair& pair : pairs) {
        deltas.push_back(pair.delta);
    }
    // Passes a copy, since the loop below still reads `deltas`.
    const double median = upper_median(deltas);
    std::vector<double> deviations;
    deviations.reserve(pairs.size());
    std::size_t agreeing = 0;
    for (const double delta : deltas) {
        const double deviation = std::abs(delta - median);
        deviations.push_back(deviation);
        if (deviation <= settings.agree_s) {
            ++agreeing;
        }
    }
    const double mad = upper_median(std::move(deviations));
    const auto consensus =
        static_cast<float>(static_cast<double>(agreeing) / static_cast<double>(pairs.size()));
    Judgement judgement{.median_delta_s = median, .mad_s = mad, .consensus = consensus};

    // A steady drift: the stamps run at another speed than the audio, so
    // they belong to another edit even where a shift would fit part of it.
    if (pairs.size() >= 4) {
        // Fits a least-squares line of delta over stamp. Stamps 0, 60, 120, 180 with deltas 0,
        // 1.5, 3, 4.5 give a slope of 0.025 and a drift of 4.5 s with almost no residual: a
        // different edit. Their consensus is 3 of 4, so the checks further down would have
        // accepted them; this test has to come first.
        const auto n = static_cast<double>(pairs.size());
        double mean_stamp = 0.0;
        double mean_delta = 0.0;
        for (const StampPair& pair : pairs) {
            mean_stamp += pair.stamp;
            mean_delta += pair.delta;
        }
        mean_stamp /= n;
        mean_delta /= n;
        double sxx = 0.0;
        double sxy = 0.0;
        for (const StampPair& pair : pairs) {
            sxx += (pair.stamp - mean_stamp) * (pair.stamp - mean_stamp);
            sxy += (pair.stamp - mean_stamp) * (pair.delta - mean_delta);
        }
        // Zero when all stamps are equal; no slope exists then and the division would fail.
        if (sxx > 0.0) {
            const double slope = sxy / sxx;
            std::vector<double> residuals;
            residuals.reserve(pairs.size());
            for (const StampPair& pair : pairs) {
                const double fitted = mean_delta + slope * (pair.stamp - mean_stamp);
                residuals.push_back(std::abs(pair.delta - fitted));
            }
            const double residual = upper_median(std::move(residuals));
            const double drift = std::abs(slope * (largest - smallest));
            // The drift must stand out from the scatter, be large in itself, and the line must fit
            // closely; otherwise the consensus decides.
            if (drift > 4.0 * residual && drift > settings.drift_min_s &&
                residual <= settings.drift_resid_s) {
                judgement.verdict = verdict::DifferentEdit{};
                return judgement;
            }
        }
    }

    if (consensus <= settings.min_consensus) {
        // Reached by songs whose stamps pass the early-share test but still stop well short: a
        // last stamp at 130 s of 200 s leaves 70 s, more than the default 60.
        if (finite_length && length_s - largest > settings.early_gap_s) {
            judgement.verdict = verdict::DifferentEdit{};
        } else {
            judgement.verdict = verdict::Failed{};
        }
        return judgement;
    }
    if (std::abs(median) > settings.shift_s) {
        judgement.verdict = verdict::ShiftedMaster{median};
    } else {
        judgement.verdict = verdict::SameMaster{};
    }
    return judgement;
}

GateReport gate(Alignment& alignment, const Transcript& transcript,
                const std::optional<Evidence>& evidence, const std::optional<WarpResult>& warp,
                const GateSettings& settings, double sound_end_s) {
    std::vector<AlignedLine>& lines = alignment.lines;
    const Transcript& reference = warp ? warp->transcript : transcript;
    GateReport report;

    // Unsung lines have nothing of their own that was heard.
    if (warp) {
        // Must run before the pairs are collected: a line without heard words yields no pair, so
        // unsung lines cannot sway the verdict. These demotions are not counted in
        // `words_estimated`.
        for (const std::size_t index : warp->unsung) {
            if (index < lines.size()) {
                for (AlignedWord& word : lines[index].words) {
                    demote(word);
                }
            }
        }
    }

    std::vector<StampPair> pairs;
    const std::size_t compared = std::min(reference.lines().size(), lines.size());
    for (std::size_t i = 0; i < compared; ++i) {
        const std::optional<double> stamp = reference.lines()[i].stamp_s;
        if (stamp && has_heard_word(lines[i])) {
            pairs.push_back({*stamp, lines[i].start_s - *stamp});
        }
    }
    report.lines_compared = pairs.size();

    Judgement judgement = verdict_of(pairs, settings, sound_end_s);
    // Other verdicts pass through unchanged. This comes before the evidence test, so that a
    // stretched verdict can still be turned into a failed one.
    if (warp && warp->warp) {
        const Warp& w = *warp->warp;
        if (std::holds_alternative<verdict::SameMaster>(judgement.verdict)) {
            judgement.verdict = verdict::Stretched{w.scale, w.offset_s};
        } else if (const auto* shifted = std::get_if<verdict::ShiftedMaster>(&judgement.verdict)) {
            // The shift remaining against the warp's transcript adds to the warp's own offset: 3 s
            // and 2 s give 5 s. The new value is complete before the assignment destroys what
            // `shifted` points to.
            judgement.verdict = verdict::Stretched{w.scale, shifted->offset_s + w.offset_s};
        }
    }

    bool lacks_evidence = false;
    if (evidence) {
        report.letters_per_s = evidence->letters_per_s;
        // Written so that NaN letters per second lack evidence too.
        lacks_evidence = !(evidence->letters_per_s >= settings.min_letters_per_s);
        // `NoReference` and `DifferentEdit` keep their verdict, yet the word rules below still
        // demote their words when evidence is lacking.
        if (lacks_evidence && (std::holds_alternative<verdict::SameMaster>(judgement.verdict) ||
                               std::holds_alternative<verdict::ShiftedMaster>(judgement.verdict) ||
                               std::holds_alternative<verdict::Stretched>(judgement.verdict))) {
            judgement.verdict = verdict::Failed{};
        }
    }

    // Word rules.
    for (AlignedLine& line : lines) {
        std::optional<double> last_end;
        bool gap = false;
        for (AlignedWord& word : line.words) {
            if (word.estimated) {
                continue;
            }
            // `last_end` is not advanced after a gap, so later words are measured from the same
            // point. After an end at 12.0 s, words at 14.5 s and 15.0 s are both demoted under the
            // default 2 s.
            if (last_end && word.start_s - *last_end > settings.max_gap_s) {
                gap = true;
                demote(word);
                ++report.words_estimated;
                continue;
            }
            // Set before the plausibility test, so a word demoted there still anchors the gap test
            // of the next one.
            last_end = word.end_s;
            const double length = word.end_s - word.start_s;
            const double squeezed =
                static_cast<double>(word.chars.size() + settings.extra_frames) * frame_s +
                squeeze_slack_s;
            // The squeeze test skips words without letters, whose length has no letter count to be
            // held against.
            const bool implausible = lacks_evidence || length > settings.max_word_s ||
                                     (!word.chars.empty() && length <= squeezed) ||
                                     (settings.min_conf > 0.0F && word.conf < settings.min_conf);
            if (implausible) {
                demote(word);
                ++report.words_estimated;
            }
        }
        if (gap) {
            // `gap` implies that `last_end` is set. The shortened end matters if the whole line
            // ends up estimated, as its bounds then come from here.
            line.end_s = std::fmax(*last_end, line.start_s);
        }
    }

    // Line fallback.
    const bool trusting = is_trusting(judgement.verdict);
    const bool failed = std::holds_alternative<verdict::Failed>(judgement.verdict);
    // Uses the median, not the offset inside a `Stretched` verdict: `reference` is already the
    // warp's transcript, so the warp's own offset must not be added again.
    const double shift = judgement.median_delta_s && !failed ? *judgement.median_delta_s : 0.0;
    std::uint64_t fallen_back = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        AlignedLine& line = lines[i];
        const std::optional<double> stamp = stamp_of(reference, i);
        const auto estimated = static_cast<std::size_t>(
            std::ranges::count_if(line.words, [](const AlignedWord& w) { return w.estimated; }));
        // With stamp 30, shift 2 and start 34 the line is 2 s off, beyond the default tolerance of
        // 1.5 s.
        const bool off_stamp =
            stamp && trusting && std::abs(line.start_s - *stamp - shift) > settings.agree_s;
        // With the default share, 2 estimated words of 6 fall back and 3 of 10 do not. The empty
        // test avoids dividing by zero.
        const bool mostly_estimated =
            !line.words.empty() &&
            static_cast<double>(estimated) / static_cast<double>(line.words.size()) >
                static_cast<double>(settings.max_estimated_share);
        if (!failed && !off_stamp && !mostly_estimated) {
            continue;
        }
        double start = line.start_s;
        double end = line.end_s;
        // Without a usable stamp the line keeps its own bounds and just loses its word timing.
        // Otherwise stamps 30 and 34 with shift 2 place it from 32 to 36 s.
        if (stamp && trusting) {
            start = *stamp + shift;
            const std::optional<double> next = stamp_of(reference, i + 1);
            end = next ? *next + shift : start + fallback_line_s;
        }
        // Also covers a next stamp that equals or precedes this one, which would give an empty or
        // reversed line.
        end = std::fmax(end, start + least_line_s);
        line.start_s = start;
        line.end_s = end;
        for (AlignedWord& word : line.words) {
            demote(word);
        }
        if (!line.words.empty()) {
            spread(line.words, start, end);
        }
        ++fallen_back;
    }

    // Runs after the fallback so that it sees the final set of estimated words and the final line
    // bounds.
    for (AlignedLine& line : lines) {
        respread(line);
    }

    if (warp) {
        std::vector<std::size_t> unsung = warp->unsung;
        std::ranges::sort(unsung);
        const auto repeated = std::ranges::unique(unsung);
        unsung.erase(repeated.begin(), repeated.end());
        // Goes from the highest index down, so that an erase does not move lines still to be
        // removed. Duplicates had to go first: a repeated index would remove the line that slid
        // into its place.
        for (auto index = unsung.rbegin(); index != unsung.rend(); ++index) {
            if (*index < lines.size()) {
                lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*index));
                ++report.lines_unsung;
            }
        }
    }

    report.verdict = judgement.verdict;
    report.consensus = judgement.consensus;
    report.median_delta_s = judgement.median_delta_s;
    report.mad_s = judgement.mad_s;
    // Unsung lines may have been counted as fallen back above. The comparison keeps the unsigned
    // difference from wrapping when more lines were removed than fell back.
    report.lines_fallen_back =
        fallen_back > report.lines_unsung ? fallen_back - report.lines_unsung : 0;
    alignment.gate = report;
    return report;
}

} // namespace tavelark::lyrics
