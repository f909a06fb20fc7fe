/*
 * Finds pairs of passages in a song that sound alike, counted in beats. Each beat gets a feature
 * vector scaled so that the dot product of two beats measures their similarity. For every allowed
 * lag, the products of beats that far apart form a series, and its high stretches, cut to bar
 * starts, become candidate repeats. Candidates are then taken greedily by weight, so that no beat
 * belongs to two passages. Features, bars and repeats are tied together only by beat index, so
 * they must come from the same ascending beat list.
 */
#include "audio/analysis/repeats.hpp"

#include "audio/analysis/fft.hpp"
#include "core/numeric.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace tavelark::audio::analysis {

namespace {

// A feature holds the pitch classes at positions 0..11 and the bands at 12..31. Both parts are
// filled and scaled differently but compared in one dot product.
constexpr std::size_t classes = 12;
constexpr std::size_t bands = 20;
constexpr std::size_t feature_size = classes + bands;

/// A beat quieter than this RMS (−60 dBFS) is silent and matches nothing.
constexpr float silent_rms = 0.001F;

/// Pitch class and band of every bin of an `fft_size` transform at `sr` Hz.
struct BinMap {
    // Empty for bins outside 60..4000 Hz, which then add nothing to the pitch classes. Bins from
    // there up to 8000 Hz still have a band.
    std::vector<std::optional<std::size_t>> pitch_class;
    std::vector<std::optional<std::size_t>> band;
};

// Computed once per transform size and rate, so the frame loop only looks bins up. Bin 0 gets
// neither entry, because the 60 Hz limit also keeps a frequency of 0 away from the logarithms.
BinMap map_bins(std::size_t fft_size, double sr) {
    const std::size_t bins = fft_size / 2 + 1;
    BinMap map;
    map.pitch_class.resize(bins);
    map.band.resize(bins);
    for (std::size_t k = 0; k < bins; ++k) {
        const double f = static_cast<double>(k) * sr / static_cast<double>(fft_size);
        if (f >= 60.0 && f <= 4000.0) {
            const auto semitones =
                core::saturating_round<std::int64_t>(12.0 * std::log2(f / 440.0));
            // Class 0 is A, since semitones count from 440 Hz. They are negative below it and so
            // is their remainder, hence the added 12: 60 Hz is −34 semitones, remainder −10, class
            // 2.
            map.pitch_class[k] = static_cast<std::size_t>(((semitones % 12) + 12) % 12);
        }
        if (f >= 60.0 && f <= 8000.0) {
            // The divisor is ln(8000 / 60).
            const double position = std::floor(20.0 * std::log(f / 60.0) / 4.892852258439873);
            // The 20 bands are equally wide in log frequency, each reaching about 1.28 times its
            // lower edge. At exactly 8000 Hz the position can reach 20, one past the last band, so
            // it is clamped to 19.
            map.band[k] =
                std::min<std::size_t>(core::saturating_cast<std::size_t>(position), bands - 1);
        }
    }
    return map;
}

// Measures the samples from beat `i` up to the next beat, or to the end of the audio for the last
// beat. A beat that starts past the audio, or shares its start sample with the next, has no
// samples and counts as silent.
bool is_silent(std::span<const float> samples, std::uint32_t sample_rate,
               std::span<const double> beats, std::size_t i) {
    const double sr = std::max(static_cast<double>(sample_rate), 1.0);
    const std::size_t n = samples.size();
    const auto sample_at = [&](double t) {
        // `fmax` turns negative and NaN times into 0, and `min` keeps the index within the
        // samples.
        return std::min(n, core::saturating_cast<std::size_t>(std::floor(std::fmax(t, 0.0) * sr)));
    };
    const std::size_t from = sample_at(beats[i]);
    const std::size_t to = i + 1 < beats.size() ? sample_at(beats[i + 1]) : n;
    if (to <= from) {
        return true;
    }
    float sum = 0.0F;
    for (std::size_t j = from; j < to; ++j) {
        sum += samples[j] * samples[j];
    }
    const float rms = std::sqrt(sum / static_cast<float>(to - from));
    // Written as a negation so that a NaN level also counts as silent.
    return !(rms >= silent_rms);
}

} // namespace

// The lower limits on the sizes, `min_beats` and `smooth_beats` equal the values to which the
// functions below raise smaller ones. `max_shift_beats` may be anything; 0 demands runs that start
// exactly on a bar.
std::expected<void, SettingsError> StructureSettings::validate() const {
    return SettingsCheck{}
        .at_least("structure.fft_size", fft_size, std::uint64_t{16})
        .at_most("structure.fft_size", fft_size, max_fft_size)
        .at_least("structure.hop", hop, std::uint64_t{1})
        .not_above("structure.hop", hop, "structure.fft_size", fft_size)
        .at_least("structure.min_beats", min_beats, std::uint64_t{2})
        .at_least("structure.smooth_beats", smooth_beats, std::uint64_t{1})
        .finite("structure.min_similarity", min_similarity)
        .result();
}

// Averages the spectra of the frames centred in each beat, standardises each position over the
// sounding beats and scales each vector to unit length. The result has one entry per beat, in beat
// order; silent beats get a zero vector, whose product with any finite vector is 0.
std::vector<BeatFeature> beat_features(std::span<const float> samples, std::uint32_t sample_rate,
                                       std::span<const double> beats,
                                       const StructureSettings& settings) {
    const std::size_t beat_count = beats.size();
    if (beat_count == 0) {
        return {};
    }
    const std::size_t fft_size = std::max<std::size_t>(settings.fft_size, 16);
    const std::size_t hop = std::max<std::size_t>(settings.hop, 1);
    const double sr = std::max(static_cast<double>(sample_rate), 1.0);
    const std::size_t n = samples.size();

    std::vector<BeatFeature> features(beat_count, BeatFeature{});
    std::vector<std::size_t> frame_count(beat_count, 0);
    // Guards the unsigned subtraction in the frame count. With audio shorter than one frame all
    // vectors stay zero, through the standardising too.
    if (n >= fft_size) {
        const BinMap map = map_bins(fft_size, sr);
        const std::vector<float> window = periodic_hann(fft_size);
        RealFft fft(fft_size);
        std::vector<float> magnitudes(fft.bins());
        const std::size_t frames = (n - fft_size) / hop + 1;
        std::size_t beat = 0; // the last beat at or before the frame, once found
        bool started = false;
        for (std::size_t j = 0; j < frames; ++j) {
            // Frame times use the settings as given, not the repaired sizes.
            const double t = (static_cast<double>(settings.fft_size / 2) +
                              static_cast<double>(j) * static_cast<double>(settings.hop)) /
                             sr;
            // Frame times only grow, so one forward pass over ascending beats is enough. The index
            // stops one past the beat that holds the frame: with beats at 0.5 and 1.0 s, a frame
            // at 0.7 s leaves it at 1 and is added to beat 0. Frames after the last beat go to
            // that beat.
            while (beat < beat_count && beats[beat] <= t) {
                ++beat;
                started = true;
            }
            if (!started) {
                continue; // before the first beat
            }
            fft.magnitudes(samples.subspan(j * hop, fft_size), window, magnitudes);
            BeatFeature frame{};
            for (std::size_t k = 0; k < magnitudes.size(); ++k) {
                const float m = magnitudes[k];
                if (map.pitch_class[k]) {
                    frame[*map.pitch_class[k]] += m;
                }
                if (map.band[k]) {
                    frame[classes + *map.band[k]] += m * m;
                }
            }
            float norm = 0.0F;
            for (std::size_t d = 0; d < classes; ++d) {
                norm += frame[d] * frame[d];
            }
            norm = std::sqrt(norm);
            // Unit length makes the pitch-class part independent of loudness, so a loud frame does
            // not outweigh a quiet one in the beat's average. A frame with next to no pitched
            // energy is left as it is.
            if (norm > 1e-9F) {
                for (std::size_t d = 0; d < classes; ++d) {
                    frame[d] /= norm;
                }
            }
            // Band energies go to a log scale, which evens out their large range. The small addend
            // keeps an empty band finite.
            for (std::size_t d = classes; d < feature_size; ++d) {
                frame[d] = std::log(frame[d] + 1e-9F);
            }
            BeatFeature& sum = features[beat - 1];
            for (std::size_t d = 0; d < feature_size; ++d) {
                sum[d] += frame[d];
            }
            ++frame_count[beat - 1];
        }
        // Turns sums into averages, so that beats of different length compare. A beat without
        // frames is skipped to avoid dividing by zero.
        for (std::size_t i = 0; i < beat_count; ++i) {
            if (frame_count[i] > 0) {
                for (float& v : features[i]) {
                    v /= static_cast<float>(frame_count[i]);
                }
            }
        }
    }

    std::vector<bool> silent(beat_count);
    std::size_t sounding = 0;
    for (std::size_t i = 0; i < beat_count; ++i) {
        silent[i] = is_silent(samples, sample_rate, beats, i);
        sounding += silent[i] ? 0 : 1;
    }

    // Standardise every position over the sounding beats.
    const double count = static_cast<double>(std::max<std::size_t>(sounding, 1));
    for (std::size_t d = 0; d < feature_size; ++d) {
        double sum = 0.0;
        for (std::size_t i = 0; i < beat_count; ++i) {
            if (!silent[i]) {
                sum += static_cast<double>(features[i][d]);
            }
        }
        const double mean = sum / count;
        double spread = 0.0;
        for (std::size_t i = 0; i < beat_count; ++i) {
            if (!silent[i]) {
                const double deviation = static_cast<double>(features[i][d]) - mean;
                spread += deviation * deviation;
            }
        }
        const auto mu = static_cast<float>(mean);
        // Without this scaling the positions that vary most would dominate the dot product. The
        // floor of 1e-6 covers a position equal in all sounding beats, where the deviation is 0.
        const float inverse = 1.0F / std::max(static_cast<float>(std::sqrt(spread / count)), 1e-6F);
        for (std::size_t i = 0; i < beat_count; ++i) {
            features[i][d] = (features[i][d] - mu) * inverse;
        }
    }

    for (std::size_t i = 0; i < beat_count; ++i) {
        BeatFeature& feature = features[i];
        // Has to follow the standardising, which also shifts silent beats away from zero.
        if (silent[i]) {
            feature.fill(0.0F);
            continue;
        }
        float norm = 0.0F;
        for (const float v : feature) {
            norm += v * v;
        }
        norm = std::sqrt(norm);
        // With unit vectors the dot product is the cosine of their angle, at most 1 apart from
        // rounding. A vector near zero, as when only one beat sounds and equals its own mean, is
        // not scaled up.
        if (norm > 1e-9F) {
            for (float& v : feature) {
                v /= norm;
            }
        }
    }
    return features;
}

// Maps each downbeat time to the index of its nearest beat. The result is ascending and free of
// duplicates; it is empty when either input is, which makes `repeats_from_features` fall back to
// groups of four beats.
std::vector<std::size_t> bar_indices(std::span<const double> beats,
                                     std::span<const double> downbeats) {
    std::vector<std::size_t> bars;
    if (beats.empty() || downbeats.empty()) {
        return bars;
    }
    const std::size_t nb = beats.size();
    for (const double d : downbeats) {
        if (nb == 1) {
            bars.push_back(0);
            continue;
        }
        // In ascending beats this count is the index of the first beat at or after the downbeat.
        const auto p =
            static_cast<std::size_t>(std::ranges::count_if(beats, [d](double b) { return b < d; }));
        if (p == 0) {
            bars.push_back(0);
        } else if (p == nb) {
            bars.push_back(nb - 1);
        } else {
            // A tie goes to the earlier beat. With beats at 0, 0.5 and 1.0 s, a downbeat at 0.6 s
            // gives p = 2 and, being 0.1 s from beat 1 and 0.4 s from beat 2, index 1.
            bars.push_back(d - beats[p - 1] <= beats[p] - d ? p - 1 : p);
        }
    }
    // The binary searches in `repeats_from_features` need sorted indices, and two downbeats may
    // land on the same beat.
    std::ranges::sort(bars);
    const auto [first, last] = std::ranges::unique(bars);
    bars.erase(first, last);
    return bars;
}

// Moving average over `width` values. An even width reaches one value further back than forward:
// width 4 covers i − 2 to i + 1. At the ends the window shrinks and the sum is divided by the
// values really present.
std::vector<float> smooth(std::span<const float> values, std::size_t width) {
    const std::size_t w = std::max<std::size_t>(width, 1);
    const std::size_t h = w / 2;
    const std::size_t count = values.size();
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t from = i >= h ? i - h : 0;
        const std::size_t to = std::min(count, i + (w - h));
        float sum = 0.0F;
        for (std::size_t j = from; j < to; ++j) {
            sum += values[j];
        }
        out[i] = sum / static_cast<float>(to - from);
    }
    return out;
}

std::vector<std::pair<std::size_t, std::size_t>> runs_at_or_above(std::span<const float> values,
                                                                  float threshold) {
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    std::size_t i = 0;
    while (i < values.size()) {
        if (!(values[i] >= threshold)) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < values.size() && values[i] >= threshold) {
            ++i;
        }
        runs.emplace_back(start, i - start);
    }
    return runs;
}

std::vector<core::Repeat> repeats_from_features(std::span<const BeatFeature> features,
                                                std::span<const std::size_t> bars,
                                                const StructureSettings& settings) {
    const std::size_t m = std::max<std::size_t>(settings.min_beats, 2);
    const float theta = settings.min_similarity;
    const std::size_t nb = features.size();
    // Two passages of `m` beats without overlap need 2 × `m` beats. This also keeps `nb - m` below
    // from wrapping.
    if (nb < 2 * m) {
        return {};
    }

    std::vector<core::Repeat> candidates;
    std::vector<float> series;
    // A smaller lag could not hold `m` beats before the second passage starts, and a larger one
    // would leave fewer than `m` beats after it.
    for (std::size_t lag = m; lag <= nb - m; ++lag) {
        const std::size_t length = nb - lag;
        series.resize(length);
        for (std::size_t j = 0; j < length; ++j) {
            float dot = 0.0F;
            for (std::size_t d = 0; d < feature_size; ++d) {
                dot += features[j][d] * features[j + lag][d];
            }
            series[j] = dot;
        }
        // Runs are sought in the smoothed series so that one weak beat does not split a passage.
        // Their ends are then extended on the raw series, because smoothing also pulls down good
        // beats at a run's edges.
        const std::vector<float> smoothed = smooth(series, settings.smooth_beats);
        for (auto [start, run_length] : runs_at_or_above(smoothed, theta)) {
            std::size_t a = start;
            std::size_t e = start + run_length;
            while (a > 0 && series[a - 1] >= theta) {
                --a;
            }
            while (e < length && series[e] >= theta) {
                ++e;
            }
            std::size_t first = 0;
            std::size_t end = 0;
            if (bars.empty()) {
                // Without bars, beat 0 is taken as a bar start and bars as four beats long. The
                // start rounds up and the end down, so the passage stays inside the run: a = 5 and
                // e = 18 give 8 to 16.
                first = (a + 3) / 4 * 4;
                end = e / 4 * 4;
                if (end <= first || first - a > settings.max_shift_beats) {
                    continue;
                }
            } else {
                // The start moves forward to the next bar, by at most `max_shift_beats`.
                const auto bar = std::ranges::lower_bound(bars, a);
                if (bar == bars.end() || *bar - a > settings.max_shift_beats) {
                    continue;
                }
                first = *bar;
                // Finds the last bar start at or before the exclusive end `e`. With bars at 1, 5,
                // 9 and 13, a run from 4 to 14 becomes 5 to 13. The check for `begin` must precede
                // the step back.
                const auto past = std::ranges::upper_bound(bars, e);
                if (past == bars.begin() || *(past - 1) <= first) {
                    continue;
                }
                end = *(past - 1);
            }
            // Capping at the lag keeps the first passage from running into the second. A run from
            // 0 to 24 at lag 8 gives 8 beats, repeated from beat 8.
            const std::size_t span = std::min(end - first, lag);
            if (span < m) {
                continue;
            }
            float sum = 0.0F;
            for (std::size_t j = first; j < first + span; ++j) {
                sum += series[j];
            }
            candidates.push_back(core::Repeat{.first_beat = first,
                                              .second_beat = first + lag,
                                              .beats = span,
                                              .similarity = sum / static_cast<float>(span)});
        }
    }

    // The weight is the summed similarity, so 16 beats at 0.9 (14.4) beat 8 beats at 0.99 (7.92).
    // Ties go to the earlier passages, and two NaN weights count as equal, which keeps the
    // ordering valid for the sort.
    std::ranges::stable_sort(candidates, [](const core::Repeat& x, const core::Repeat& y) {
        const float wx = x.similarity * static_cast<float>(x.beats);
        const float wy = y.similarity * static_cast<float>(y.beats);
        if (wx != wy && !(std::isnan(wx) && std::isnan(wy))) {
            // Greater weight first; a NaN weight sorts last.
            return std::isnan(wy) || wx > wy;
        }
        if (x.first_beat != y.first_beat) {
            return x.first_beat < y.first_beat;
        }
        return x.second_beat < y.second_beat;
    });

    std::vector<bool> used(nb, false);
    std::vector<core::Repeat> taken;
    // Greedy choice: a candidate is dropped if either passage touches a beat already taken. Of
    // three equal passages at 0, 16 and 32, the pair (0, 16) wins and (0, 32) is then refused.
    for (const core::Repeat& c : candidates) {
        // Keeps the iterator ranges below inside `used`. The second passage ends last, so checking
        // it covers both.
        if (c.second_beat + c.beats > nb) {
            continue;
        }
        const auto free = [&](std::size_t from) {
            return std::none_of(used.begin() + static_cast<std::ptrdiff_t>(from),
                                used.begin() + static_cast<std::ptrdiff_t>(from + c.beats),
                                [](bool u) { return u; });
        };
        if (!free(c.first_beat) || !free(c.second_beat)) {
            continue;
        }
        std::fill_n(used.begin() + static_cast<std::ptrdiff_t>(c.first_beat), c.beats, true);
        std::fill_n(used.begin() + static_cast<std::ptrdiff_t>(c.second_beat), c.beats, true);
        taken.push_back(c);
    }
    // Candidates were taken by weight; callers get them in song order.
    std::ranges::sort(taken, [](const core::Repeat& x, const core::Repeat& y) {
        return x.first_beat != y.first_beat ? x.first_beat < y.first_beat
                                            : x.second_beat < y.second_beat;
    });
    return taken;
}

// Passes the same `beats` to both steps, so that bar indices and feature indices mean the same
// beats.
std::vector<core::Repeat> find_repeats(const AudioData& audio, std::span<const double> beats,
                                       std::span<const double> downbeats,
                                       const StructureSettings& settings) {
    const std::vector<BeatFeature> features =
        beat_features(audio.samples, audio.sample_rate, beats, settings);
    const std::vector<std::size_t> bars = bar_indices(beats, downbeats);
    return repeats_from_features(features, bars, settings);
}

} // namespace tavelark::audio::analysis
