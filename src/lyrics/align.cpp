/*
 * Turns letter spans found in a song's emissions into timed lyric lines. `align_with` checks its
 * input, resamples, computes the emissions and hands them to `align_emissions`, which places the
 * words of an unconfined free pass and then tries to relate the line stamps to the audio by a
 * shift or a linear warp. `anchor` repeats the pass inside windows around those stamps and goes
 * back to the free lines when confidence drops too far. Tokens, spans and windows run in parallel,
 * with a separator between heard words, so `place` and `token_windows` must count them alike. No
 * state outlives a call.
 */
#include "lyrics/align.hpp"

#include "audio/resample.hpp"
#include "chart/lyrics.hpp"
#include "core/numeric.hpp"
#include "lyrics/gate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

namespace tavelark::lyrics {

namespace {

// Seconds given to each estimated word at an open end of the song.
constexpr double open_end_word_s = 0.3;
// The least span confidence a word's mean takes the logarithm of.
constexpr double least_conf = 0.000001;
// The rate the acoustic model listens at.
constexpr std::uint32_t model_rate_hz = 16000;
// A stem may differ from the song's length by this much (seconds).
constexpr double stem_tolerance_s = 0.015;
// A sample louder than this (in magnitude) is sound.
constexpr float sound_level = 0.001F;
// A stamp this close to the sound end (seconds) or closer is not sung.
constexpr double unsung_margin_s = 0.5;
// A pass that keeps less than this share of the free pass's confidence is
// doubtful.
constexpr double confidence_keep = 0.5;
// A pass whose median residual reaches this share of its radius pressed
// against its windows.
constexpr double saturation_share = 0.85;
// The widened pass's radius, in radii of the first.
constexpr double widen_factor = 3.0;
// A warp residual above this (seconds) widens every window by twice it.
constexpr double warp_residual_widen_s = 0.75;

// fit_warp's limits.
constexpr std::size_t warp_least_entries = 8;
// Eight lines with distinct confidences leave exactly four at or above their upper median; ties
// only add more.
constexpr std::size_t warp_least_kept = 4;
// Pairs of lines closer than this have no usable slope: the division by their stamp gap would blow
// up.
constexpr double warp_least_stamp_gap_s = 0.000000001;
constexpr double warp_least_scale = 0.9;
constexpr double warp_most_scale = 1.1;
constexpr double warp_most_residual_s = 2.0;
// Looser than the residual limit because it is applied to every entry, the less confident ones
// included.
constexpr double warp_agree_s = 3.0;
constexpr double warp_least_agreeing = 0.6;

double frame_time(std::size_t frame) {
    return static_cast<double>(frame) * frame_s;
}

// A line of estimated words only got its start from its neighbours, so it is no evidence about its
// stamp. A line without words gives false as well.
bool has_heard_word(const AlignedLine& line) {
    return std::ranges::any_of(line.words, [](const AlignedWord& w) { return !w.estimated; });
}

// (stamp, aligned start) of every line that has both a stamp and a heard
// word, with the line's index.
struct Stamped {
    std::size_t line = 0;
    double stamp_s = 0.0;
    double start_s = 0.0;
};

std::vector<Stamped> stamped_lines(std::span<const AlignedLine> lines,
                                   const Transcript& transcript) {
    std::vector<Stamped> out;
    // Lines and transcript are paired by index, as `place` makes one line per transcript line. The
    // smaller count keeps the reads in range if the two differ.
    const std::size_t count = std::min(lines.size(), transcript.lines().size());
    for (std::size_t i = 0; i < count; ++i) {
        const std::optional<double> stamp = transcript.lines()[i].stamp_s;
        if (stamp && has_heard_word(lines[i])) {
            out.push_back({i, *stamp, lines[i].start_s});
        }
    }
    return out;
}

// With sound ending at 200 s, a stamp at 199.5 s stays and one at 199.6 s is unsung. If the sound
// ends before 0.5 s, every time counts as unsung.
bool is_unsung(double t, double sound_end_s) {
    return t < 0.0 || t > sound_end_s - unsung_margin_s;
}

// A window bound in frames: `seconds` / 0.02 floored and clamped to
// [0, frames] in floating point before any conversion, so +inf gives
// `frames` and NaN or -inf gives 0.
std::size_t frame_floor(double seconds, std::size_t frames) {
    // For example, 3.97 s is 198.5 frames and gives frame 198.
    const double x = seconds / frame_s;
    const auto top = static_cast<double>(frames);
    if (std::isnan(x) || x == -std::numeric_limits<double>::infinity()) {
        return 0;
    }
    return core::saturating_cast<std::size_t>(std::fmin(std::fmax(std::floor(x), 0.0), top));
}

} // namespace

// One cursor walks the spans in token order: the letters of the first heard word, then a separator
// and the letters of each later one. With words of 2 and 3 letters, spans 0 and 1 are the first
// word, 2 is the separator and 3 to 5 are the second word. Estimated words get their times in a
// second sweep, since they need the heard word that follows them.
std::vector<AlignedLine> place(const Transcript& transcript, std::span<const TokenSpan> spans) {
    std::vector<AlignedLine> lines;
    lines.reserve(transcript.lines().size());
    std::size_t cursor = 0;
    bool first_heard = true;
    for (const Line& source : transcript.lines()) {
        AlignedLine& line = lines.emplace_back();
        line.text = source.text;
        line.words.reserve(source.words.size());
        for (const Word& written : source.words) {
            AlignedWord& word = line.words.emplace_back();
            word.text = written.text;
            const std::size_t separator = first_heard ? 0 : 1;
            const bool has_spans = !written.tokens.empty() &&
                                   cursor + separator + written.tokens.size() <= spans.size();
            assert(written.tokens.empty() || has_spans);
            if (!has_spans) {
                // The cursor and `first_heard` stay as they are, so a word without tokens uses up
                // neither a span nor a separator.
                word.estimated = true;
                continue;
            }
            // The separator's span is stepped over, and its time goes to neither word.
            cursor += separator;
            first_heard = false;
            double log_sum = 0.0;
            for (std::size_t k = 0; k < written.tokens.size(); ++k) {
                const TokenSpan& span = spans[cursor + k];
                word.chars.emplace_back(frame_time(span.start), frame_time(span.end));
                // Summing logarithms gives the geometric mean: 0.9 and 0.4 come out as 0.6.
                // Without the floor a single zero would make the sum minus infinity and the whole
                // word's confidence 0.
                log_sum += std::log(std::fmax(static_cast<double>(span.conf), least_conf));
            }
            cursor += written.tokens.size();
            // `has_spans` implies at least one token, so there is a first and a last letter, and
            // the mean below never divides by zero.
            word.start_s = word.chars.front().first;
            word.end_s = word.chars.back().second;
            word.conf =
                static_cast<float>(std::exp(log_sum / static_cast<double>(written.tokens.size())));
        }
    }
    // Estimated runs cross line ends: they are found over the song's words.
    std::vector<AlignedWord*> all;
    // The pointers stay valid because no line or word is added from here on.
    for (AlignedLine& line : lines) {
        for (AlignedWord& word : line.words) {
            all.push_back(&word);
        }
    }

    // Each round settles one whole run [i, j) of estimated words, so the word before a run always
    // has its final times.
    for (std::size_t i = 0; i < all.size();) {
        if (!all[i]->estimated) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < all.size() && all[j]->estimated) {
            ++j;
        }
        const std::size_t n = j - i;
        const bool before = i > 0;
        const bool after = j < all.size();
        double a = 0.0;
        double b = 0.0;
        if (before && after) {
            a = all[i - 1]->end_s;
            // When the next heard word starts before the previous one ends, the run shrinks to
            // zero length at `a` instead of going backwards.
            b = std::max(all[j]->start_s, a);
        } else if (after) {
            b = all[j]->start_s;
            // Three words before a first heard word at 0.5 s would need 0.9 s. The start is
            // clamped to 0, and they share the 0.5 s that exist.
            a = std::max(b - open_end_word_s * static_cast<double>(n), 0.0);
        } else if (before) {
            a = all[i - 1]->end_s;
            b = a + open_end_word_s * static_cast<double>(n);
        }
        for (std::size_t k = 0; k < n; ++k) {
            AlignedWord& word = *all[i + k];
            // Equal shares: two words in a gap from 10.0 to 10.6 s get 10.0 to 10.3 and 10.3 to
            // 10.6. Working from `a` each time, instead of adding up, makes a word's end exactly
            // the next one's start.
            word.start_s = a + (b - a) * static_cast<double>(k) / static_cast<double>(n);
            word.end_s = a + (b - a) * static_cast<double>(k + 1) / static_cast<double>(n);
        }
        i = j;
    }

    // This has to follow the filling of estimated runs, because a line may begin or end with an
    // estimated word. A line without words keeps the times it was created with.
    for (AlignedLine& line : lines) {
        if (!line.words.empty()) {
            line.start_s = line.words.front().start_s;
            line.end_s = line.words.back().end_s;
        }
    }
    return lines;
}

Trimmed Warp::retime(const Transcript& transcript, double sound_end_s) const {
    // Only stamps change in the copy. The lines stay, so line indices and tokens still match the
    // original transcript.
    Trimmed trimmed{transcript, {}};
    for (std::size_t i = 0; i < transcript.lines().size(); ++i) {
        const std::optional<double> stamp = transcript.lines()[i].stamp_s;
        if (!stamp) {
            continue;
        }
        // With scale 1.02 and offset -1.5, a stamp of 100 s becomes 100.5 s. The kept stamps are
        // therefore in audio time, unlike those `trim_unsung` leaves.
        const double t = offset_s + scale * *stamp;
        if (is_unsung(t, sound_end_s)) {
            trimmed.transcript.set_stamp(i, std::nullopt);
            trimmed.unsung.push_back(i);
        } else {
            trimmed.transcript.set_stamp(i, t);
        }
    }
    return trimmed;
}

std::optional<double> shift_from(std::span<const AlignedLine> lines, const Transcript& transcript) {
    std::vector<StampPair> pairs;
    for (const Stamped& s : stamped_lines(lines, transcript)) {
        pairs.push_back({s.stamp_s, s.start_s - s.stamp_s});
    }
    const Judgement judgement =
        verdict_of(pairs, GateSettings{}, std::numeric_limits<double>::infinity());
    // The median is a usable shift only under these two verdicts. For any other one the caller
    // gets none, and `align_emissions` goes on to try a warp.
    if (std::holds_alternative<verdict::SameMaster>(judgement.verdict) ||
        std::holds_alternative<verdict::ShiftedMaster>(judgement.verdict)) {
        return judgement.median_delta_s;
    }
    return std::nullopt;
}

Trimmed trim_unsung(const Transcript& transcript, double shift_s, double sound_end_s) {
    Trimmed trimmed{transcript, {}};
    for (std::size_t i = 0; i < transcript.lines().size(); ++i) {
        const std::optional<double> stamp = transcript.lines()[i].stamp_s;
        // The test is made in audio time, but the stamp itself is left unshifted: `anchor` works
        // out the shift again from the trimmed transcript. With a shift of -2 s, a stamp at 1.5 s
        // maps to -0.5 s and goes.
        if (stamp && is_unsung(shift_s + *stamp, sound_end_s)) {
            trimmed.transcript.set_stamp(i, std::nullopt);
            trimmed.unsung.push_back(i);
        }
    }
    return trimmed;
}

// A Theil-Sen style fit: medians of pairwise slopes and of offsets, so that a few badly aligned
// lines cannot drag the result. Only the more confident lines shape the fit, but the agreement
// test at the end asks all entries, which catches a relation that suits just the chosen ones.
std::optional<WarpFit> fit_warp(std::span<const AlignedLine> lines, const Transcript& transcript,
                                double sound_end_s) {
    struct Entry {
        double stamp;
        double start;
        double conf;
    };
    std::vector<Entry> entries;
    for (const Stamped& s : stamped_lines(lines, transcript)) {
        entries.push_back({s.stamp_s, s.start_s, pass_confidence(lines.subspan(s.line, 1))});
    }
    if (entries.size() < warp_least_entries) {
        return std::nullopt;
    }
    std::vector<double> confs;
    for (const Entry& e : entries) {
        confs.push_back(e.conf);
    }
    const double least_conf_kept = upper_median(std::move(confs));
    std::vector<Entry> kept;
    for (const Entry& e : entries) {
        // The comparison includes the median itself, so when all confidences are equal every line
        // is kept.
        if (e.conf >= least_conf_kept) {
            kept.push_back(e);
        }
    }
    if (kept.size() < warp_least_kept) {
        return std::nullopt;
    }
    std::vector<double> slopes;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        for (std::size_t j = i + 1; j < kept.size(); ++j) {
            // The stamps need not be in order here: a negative run flips the sign of both
            // differences and leaves the slope the same.
            const double run = kept[j].stamp - kept[i].stamp;
            if (std::abs(run) > warp_least_stamp_gap_s) {
                slopes.push_back((kept[j].start - kept[i].start) / run);
            }
        }
    }
    if (slopes.empty()) {
        return std::nullopt;
    }
    const double scale = upper_median(std::move(slopes));
    std::vector<double> offsets;
    for (const Entry& e : kept) {
        // With the scale settled, each line votes for an offset: a start of 52 s for a stamp of 50
        // s at scale 1.02 votes for 1 s.
        offsets.push_back(e.start - scale * e.stamp);
    }
    const double offset = upper_median(std::move(offsets));
    // Written so that a NaN scale is refused too.
    if (!(scale >= warp_least_scale && scale <= warp_most_scale)) {
        return std::nullopt;
    }
    std::vector<double> residuals;
    for (const Entry& e : kept) {
        residuals.push_back(std::abs(e.start - (offset + scale * e.stamp)));
    }
    const double residual = upper_median(std::move(residuals));
    if (residual > warp_most_residual_s) {
        return std::nullopt;
    }
    // Entries that map outside the sung range are left out of both counts, so unsung stamps cannot
    // vote a good fit down. Of ten tested entries, six must agree.
    std::size_t tested = 0;
    std::size_t agreeing = 0;
    for (const Entry& e : entries) {
        const double mapped = offset + scale * e.stamp;
        if (mapped >= 0.0 && mapped <= sound_end_s - unsung_margin_s) {
            ++tested;
            if (std::abs(e.start - mapped) <= warp_agree_s) {
                ++agreeing;
            }
        }
    }
    // The zero test has to come first: 0/0 is NaN, which is not less than the limit, and the fit
    // would be accepted without evidence.
    if (tested == 0 ||
        static_cast<double>(agreeing) / static_cast<double>(tested) < warp_least_agreeing) {
        return std::nullopt;
    }
    return WarpFit{Warp{scale, offset}, residual};
}

bool stamps_are_usable(const Transcript& transcript, const AnchorSettings& settings,
                       double duration_s) {
    std::size_t stamped = 0;
    std::optional<double> previous;
    for (const Line& line : transcript.lines()) {
        if (!line.stamp_s) {
            continue;
        }
        // Order is checked between stamped lines only, across any unstamped ones between them.
        // Equal stamps are allowed.
        ++stamped;
        // Written so that a NaN stamp breaks the order too.
        if (previous && !(*line.stamp_s >= *previous)) {
            return false;
        }
        previous = line.stamp_s;
    }
    // Past this point there is at least one line to divide by, and `previous` holds a value.
    if (stamped < 2) {
        return false;
    }
    const double share =
        static_cast<double>(stamped) / static_cast<double>(transcript.lines().size());
    // `previous` is the last stamp and, since the order held, also the latest one, so a single
    // comparison covers them all.
    return share >= settings.min_stamped_share && !(*previous > duration_s);
}

// The mean runs over words, not lines, so a long line weighs more than a short one. Any heard word
// gives at least the floor, so a result of 0 means that nothing was heard.
double pass_confidence(std::span<const AlignedLine> lines) {
    double log_sum = 0.0;
    std::size_t count = 0;
    for (const AlignedLine& line : lines) {
        for (const AlignedWord& word : line.words) {
            if (!word.estimated && !word.chars.empty()) {
                log_sum += std::log(std::fmax(static_cast<double>(word.conf), least_conf));
                ++count;
            }
        }
    }
    return count == 0 ? 0.0 : std::exp(log_sum / static_cast<double>(count));
}

bool window_saturated(std::span<const AlignedLine> lines, const Transcript& transcript,
                      double shift_s, double radius_s) {
    std::vector<double> residuals;
    for (const Stamped& s : stamped_lines(lines, transcript)) {
        residuals.push_back(s.start_s - (shift_s + s.stamp_s));
    }
    if (residuals.size() < 2) {
        return false;
    }
    // The sign is dropped only after taking the median, so errors to both sides cancel out and a
    // common push to one side shows. With a radius of 4 s the limit is 3.4 s, and medians of 3.5
    // and -3.5 s both count as saturated.
    return std::abs(upper_median(std::move(residuals))) >= saturation_share * radius_s;
}

std::optional<std::vector<TokenWindow>> token_windows(const Transcript& transcript, double radius_s,
                                                      std::size_t frames, double shift_s) {
    const std::vector<Line>& lines = transcript.lines();
    if (frames == 0 || lines.empty()) {
        return std::nullopt;
    }
    // The nearest stamp after each line, found from the end.
    std::vector<std::optional<double>> next(lines.size());
    // Each entry builds on the one after it, hence the backward walk. A line's own stamp is never
    // its next one, and the last line has none. The early return for no lines keeps `size() - 1`
    // from wrapping.
    for (std::size_t i = lines.size() - 1; i > 0; --i) {
        next[i - 1] = lines[i].stamp_s ? lines[i].stamp_s : next[i];
    }

    std::vector<TokenWindow> windows;
    std::optional<double> prev;
    bool first_heard = true;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // An unstamped line inherits the stamp before it. Between stamps at 10 and 20 s, with
        // radius 4 and no shift, the line stamped 10 and the unstamped ones after it share the
        // window from 6 to 24 s.
        if (lines[i].stamp_s) {
            prev = lines[i].stamp_s;
        }
        std::size_t lo = 0;
        if (prev) {
            lo = frame_floor(shift_s + *prev - radius_s, frames);
        }
        std::size_t hi = frames;
        if (next[i]) {
            const double far = shift_s + *next[i] + radius_s;
            // `frame_floor` turns NaN into 0, which would close the window at this side; skipping
            // it leaves `hi` at the last frame.
            if (std::isfinite(far)) {
                hi = frame_floor(far, frames);
            }
        }
        // One separator is counted per word, also for the song's first heard word, which has none,
        // so the need there is one frame too generous.
        std::size_t need = 0;
        for (const Word& word : lines[i].words) {
            if (!word.tokens.empty()) {
                need += word.tokens.size() + 1;
            }
        }
        const std::size_t room = hi > lo ? hi - lo : 0;
        if (room < need) {
            // The right end moves first, up to the song's end, and the left end gives whatever is
            // still lacking. With 1000 frames, a window of 990 to 1000 and a need of 30, it
            // becomes 970 to 1000. If the song is shorter than the need, the window is the whole
            // song.
            hi = lo + need < frames ? lo + need : frames;
            const std::size_t widened = hi > lo ? hi - lo : 0;
            if (widened < need) {
                lo = hi > need ? hi - need : 0;
            }
        }
        for (const Word& word : lines[i].words) {
            if (word.tokens.empty()) {
                continue;
            }
            // The separator goes with the word after it, as in `place`, so the one between two
            // lines lies in the later line's window.
            const std::size_t count = word.tokens.size() + (first_heard ? 0 : 1);
            windows.insert(windows.end(), count, TokenWindow{lo, hi});
            first_heard = false;
        }
    }
    // A different count would give tokens the windows of their neighbours, so no windows are
    // returned at all.
    if (windows.size() != transcript.tokens().size()) {
        return std::nullopt;
    }
    return windows;
}

std::optional<std::vector<AlignedLine>> anchored_pass(const Emissions& emissions,
                                                      std::span<const std::uint8_t> tokens,
                                                      const Transcript& transcript, double shift_s,
                                                      double radius_s) {
    const auto windows = token_windows(transcript, radius_s, emissions.frames, shift_s);
    if (!windows) {
        return std::nullopt;
    }
    // The tokens may come from the lyrics' own transcript while the windows come from a trimmed or
    // retimed copy: the copies differ in their stamps alone, so both still line up. The reason for
    // a failure is dropped, as `anchor` always has other lines to keep.
    const auto spans = force_align_in_windows(emissions, tokens, blank_token, *windows);
    if (!spans) {
        return std::nullopt;
    }
    return place(transcript, *spans);
}

Anchored anchor(const Emissions& emissions, std::span<const std::uint8_t> tokens,
                const Transcript& transcript, std::span<const AlignedLine> free_lines,
                const AnchorSettings& settings, double extra_radius_s) {
    const auto keep_free = [&] {
        return Anchored{{free_lines.begin(), free_lines.end()}, free_pass};
    };
    const std::optional<double> shift = shift_from(free_lines, transcript);
    // Without a shift the windows are centred on the stamps as they are, and the larger radius has
    // to cover the unknown distance.
    const double g = shift.value_or(0.0);
    // The radii ignore a NaN setting, so that the other one still counts.
    const double radius =
        std::fmax(shift ? settings.known_radius_s : settings.radius_s, extra_radius_s);
    const double free_conf = pass_confidence(free_lines);
    // Against a reference of 0.6, a confidence of 0.29 is a loss and 0.3 is not. A reference of 0,
    // where nothing was heard, rules nothing out.
    const auto loses_confidence = [](double reference, double conf) {
        return reference > 0.0 && conf < confidence_keep * reference;
    };

    // With no path through these windows the free lines are kept at once; the widened pass is
    // tried only for a first pass that exists but looks wrong.
    auto first = anchored_pass(emissions, tokens, transcript, g, radius);
    if (!first) {
        return keep_free();
    }
    Anchored current{std::move(*first), first_anchored_pass};
    double conf = pass_confidence(current.lines);
    if (window_saturated(current.lines, transcript, g, radius) ||
        loses_confidence(free_conf, conf)) {
        // Same centre, three times the radius: 1 s becomes 3 s and 4 s becomes 12 s with the job's
        // settings.
        auto widened = anchored_pass(emissions, tokens, transcript, g, widen_factor * radius);
        // The doubtful first pass is not a fallback here; the free lines are. The widened pass is
        // judged by confidence alone, not by saturation.
        if (!widened || loses_confidence(free_conf, pass_confidence(*widened))) {
            return keep_free();
        }
        current = Anchored{std::move(*widened), widened_pass};
        // Refreshed because the re-shifted pass is measured against the lines now held, not
        // against the free pass.
        conf = pass_confidence(current.lines);
    }
    // The windows were already centred on a known shift, so there is nothing left to learn.
    if (shift) {
        return current;
    }

    // The anchored lines may reveal the shift the free pass hid.
    if (const std::optional<double> shift2 = shift_from(current.lines, transcript)) {
        const double radius2 = std::fmax(settings.known_radius_s, extra_radius_s);
        auto reshifted = anchored_pass(emissions, tokens, transcript, *shift2, radius2);
        // The narrower pass must pass both tests to replace the lines in hand; otherwise those
        // stay.
        if (reshifted && !window_saturated(*reshifted, transcript, *shift2, radius2) &&
            !loses_confidence(conf, pass_confidence(*reshifted))) {
            return Anchored{std::move(*reshifted), static_cast<std::uint8_t>(current.pass + 1)};
        }
    }
    return current;
}

bool LyricsError::is_cancelled() const {
    // For the other kinds `ml` is just a default value, so `kind` has to be tested as well.
    return kind == Kind::Model && ml.kind == ml::MlError::Kind::Cancelled;
}

std::string LyricsError::message() const {
    switch (kind) {
    case Kind::Model:
        return ml.message();
    case Kind::NoWords:
        return "the lyrics contain no alignable words";
    case Kind::Alignment:
        return align.message();
    case Kind::StemLength:
        return fmt::format("the stem is {:.3f} s long where the song is {:.3f} s — not this song "
                           "on this timeline (a separator fed the container instead of the "
                           "decoded song?)",
                           stem_s, song_s);
    }
    // Each enumerator returns above; only a value outside the enumeration gets here.
    return {};
}

// Only the free pass can make this call fail. The first branch with usable stamps returns; a shift
// that trims nothing, a refused warp or unusable changed stamps all lead to the last attempt on
// the lyrics' own stamps, where `warp` stays empty.
std::expected<EmissionAlignment, LyricsError>
align_emissions(const Emissions& emissions, std::span<const std::uint8_t> tokens,
                const Transcript& transcript, const std::optional<AnchorSettings>& settings,
                double duration_s, double sound_end_s) {
    auto spans = force_align_in_windows(emissions, tokens, blank_token, {});
    if (!spans) {
        return std::unexpected(
            LyricsError{.kind = LyricsError::Kind::Alignment, .align = std::move(spans.error())});
    }
    // Already a complete answer: it is returned as it stands when anchoring is off or no stamps
    // are usable.
    EmissionAlignment result{place(transcript, *spans), std::nullopt, free_pass};
    if (!settings) {
        return result;
    }
    // This refers into `result`, so `result.lines` must not be moved or replaced before `anchor`
    // has returned.
    const std::vector<AlignedLine>& free_lines = result.lines;

    if (const std::optional<double> shift = shift_from(free_lines, transcript)) {
        Trimmed trimmed = trim_unsung(transcript, *shift, sound_end_s);
        // With nothing trimmed the copy equals the original, and the attempt at the end does the
        // same work without a warp result.
        if (!trimmed.unsung.empty() &&
            stamps_are_usable(trimmed.transcript, *settings, duration_s)) {
            Anchored kept =
                anchor(emissions, tokens, trimmed.transcript, free_lines, *settings, 0.0);
            return EmissionAlignment{
                std::move(kept.lines),
                WarpResult{std::nullopt, std::move(trimmed.transcript), std::move(trimmed.unsung)},
                kept.pass};
        }
    } else if (const std::optional<WarpFit> fit = fit_warp(free_lines, transcript, sound_end_s)) {
        Trimmed retimed = fit->warp.retime(transcript, sound_end_s);
        if (stamps_are_usable(retimed.transcript, *settings, duration_s)) {
            // `anchor` takes this as a lower limit for its radii, not as an addition. A residual
            // of 1 s asks for at least 2 s, which raises a radius of 1 s and leaves one of 4 s
            // alone.
            const double extra =
                fit->residual_s > warp_residual_widen_s ? 2.0 * fit->residual_s : 0.0;
            Anchored kept =
                anchor(emissions, tokens, retimed.transcript, free_lines, *settings, extra);
            return EmissionAlignment{
                std::move(kept.lines),
                WarpResult{fit->warp, std::move(retimed.transcript), std::move(retimed.unsung)},
                kept.pass};
        }
    }
    if (stamps_are_usable(transcript, *settings, duration_s)) {
        Anchored kept = anchor(emissions, tokens, transcript, free_lines, *settings, 0.0);
        result.lines = std::move(kept.lines);
        result.passes = kept.pass;
    }
    return result;
}

AlignStats stats(std::span<const AlignedLine> lines, const Transcript& transcript,
                 std::uint64_t frames) {
    AlignStats out;
    out.frames = frames;
    std::vector<double> deltas;
    const std::size_t count = std::min(lines.size(), transcript.lines().size());
    for (std::size_t i = 0; i < count; ++i) {
        // Lines whose words are all estimated are compared here too, unlike in `stamped_lines`, so
        // this median can differ from the shift used for anchoring.
        if (const std::optional<double> stamp = transcript.lines()[i].stamp_s) {
            deltas.push_back(lines[i].start_s - *stamp);
        }
    }
    if (!deltas.empty()) {
        // `deltas` is not moved, as the deviations below still read it. Deltas of 0.1, 0.2 and 0.9
        // s give a median of 0.2 and deviations of 0.1, 0 and 0.7, whose median is 0.1.
        const double median = upper_median(deltas);
        std::vector<double> deviations;
        for (const double delta : deltas) {
            deviations.push_back(std::abs(delta - median));
        }
        out.deltas = Deltas{deltas.size(), median, upper_median(std::move(deviations))};
    }
    double conf_sum = 0.0;
    std::uint64_t heard = 0;
    for (const AlignedLine& line : lines) {
        for (const AlignedWord& word : line.words) {
            ++out.words;
            if (word.estimated) {
                ++out.words_estimated;
                continue;
            }
            ++heard;
            conf_sum += static_cast<double>(word.conf);
            if (word.conf < weak_conf) {
                ++out.words_weak;
            }
        }
    }
    // An arithmetic mean, unlike `pass_confidence`: 0.9 and 0.4 give 0.65 here and 0.6 there.
    out.mean_conf = heard == 0 ? 0.0F : static_cast<float>(conf_sum / static_cast<double>(heard));
    return out;
}

double sound_end_s(const audio::AudioData& song) {
    const std::vector<float>& samples = song.samples;
    const auto rate = static_cast<double>(song.sample_rate);
    std::size_t end = samples.size();
    // Scans back from the end, so only the trailing quiet is read. The negated test makes a NaN
    // sample count as quiet. At 16000 samples per second, a last loud sample at index 31999 gives
    // 2 s.
    while (end > 0 && !(std::abs(samples[end - 1]) > sound_level)) {
        --end;
    }
    // An end of 0 would make every stamp unsung, so audio without any loud sample counts in full.
    if (end == 0) {
        end = samples.size();
    }
    return rate > 0.0 ? static_cast<double>(end) / rate : 0.0;
}

std::string aligner_text(const ml::Loaded& model) {
    return fmt::format("{}@sha256:{} {}", model.name, model.sha256, ml::engine_identifier());
}

std::expected<AlignOutcome, LyricsError>
align_with(const audio::AudioData& song, const audio::AudioData* stem, std::string audio_sha256,
           const Transcript& transcript, Source source, const ml::Runtime& runtime,
           const ml::Loaded& model, const std::optional<AnchorSettings>& settings,
           const std::function<void(const Progress&)>& progress, const std::atomic<bool>& cancel) {
    const std::vector<std::uint8_t> tokens = transcript.tokens();
    // The cheap checks come before resampling and the model, so unusable input fails fast and
    // without a progress report.
    if (tokens.empty()) {
        return std::unexpected(LyricsError{.kind = LyricsError::Kind::NoWords});
    }
    const double duration = song.duration_s();
    if (stem != nullptr) {
        const double stem_duration = stem->duration_s();
        // Times found in the stem are reported as times in the song with no mapping between them,
        // so the two must share one timeline.
        if (std::abs(duration - stem_duration) > stem_tolerance_s) {
            return std::unexpected(LyricsError{.kind = LyricsError::Kind::StemLength,
                                               .song_s = duration,
                                               .stem_s = stem_duration});
        }
    }
    const auto cancelled = [&] {
        return LyricsError{.kind = LyricsError::Kind::Model,
                           .ml = ml::MlError::named(ml::MlError::Kind::Cancelled, model.name)};
    };

    progress(progress::Resampling{});
    const audio::AudioData& heard = stem != nullptr ? *stem : song;
    const std::vector<float> samples =
        audio::resample(heard.samples, heard.sample_rate, model_rate_hz);
    // Relaxed order is enough, since nothing else is read on the strength of the flag.
    if (cancel.load(std::memory_order_relaxed)) {
        return std::unexpected(cancelled());
    }
    auto emissions = compute_with(
        runtime, model, samples,
        [&](std::uint64_t done, std::uint64_t total) {
            progress(progress::Listening{done, total});
        },
        cancel);
    if (!emissions) {
        return std::unexpected(
            LyricsError{.kind = LyricsError::Kind::Model, .ml = std::move(emissions.error())});
    }
    if (cancel.load(std::memory_order_relaxed)) {
        return std::unexpected(cancelled());
    }
    progress(progress::Aligning{});

    // Measured on the song even when the model heard a stem, so a stem that falls silent early
    // does not cut off later stamps.
    const double sound_end = sound_end_s(song);
    auto aligned = align_emissions(*emissions, tokens, transcript, settings, duration, sound_end);
    if (!aligned) {
        return std::unexpected(std::move(aligned.error()));
    }
    AlignOutcome outcome;
    // Must run before the lines are moved into the outcome. It compares with the lyrics' own
    // stamps, not with trimmed or retimed ones.
    outcome.stats = stats(aligned->lines, transcript, emissions->frames);
    source.aligner = aligner_text(model);
    outcome.alignment = Alignment{
        .schema = std::string(chart::words_schema),
        .audio_sha256 = std::move(audio_sha256),
        .pipeline_version = 1,
        .language = "en",
        .source = std::move(source),
        .offset_ms = 0,
        .gate = std::nullopt,
        .lines = std::move(aligned->lines),
    };
    outcome.warp = std::move(aligned->warp);
    // Depends on the emissions alone, so the evidence is the same whichever pass was kept.
    outcome.evidence = measure(*emissions, blank_token, frame_s);
    outcome.passes = aligned->passes;
    return outcome;
}

} // namespace tavelark::lyrics
