#include "audio/analysis/melody.hpp"

#include "audio/analysis/fft.hpp"
#include "audio/analysis/median.hpp"
#include "core/numeric.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace tavelark::audio::analysis {

namespace {

/// Harmonics summed per pitch: the length of the weight table below.
constexpr std::size_t harmonics = 6;

/// Harmonic weights 0.85^(h − 1) rounded to float: the α^(h − 1) weighting
/// of harmonic summation in Salamon and Gómez 2012; α = 0.85 is this
/// analyser's value.
constexpr float harmonic_weight[harmonics] = {1.0F,      0.85F,      0.7225F,
                                              0.614125F, 0.5220063F, 0.44370535F};

/// Centre of the register preference, MIDI note number: F♯4, this
/// analyser's value.
constexpr double register_centre_midi = 66.0;

/// Width (standard deviation) of the Gaussian register preference in
/// semitones: 16, so the preference falls to 0.27 at E2 and 0.39 at E6.
constexpr float register_width_semitones = 16.0F;

/// Largest pitch-path cost of one pitch change: from about nine semitones
/// on, a leap costs the same as any other.
constexpr float max_jump_cost = 0.3F;

/// The unvoiced state scores this factor times the frame's mean salience…
constexpr float unvoiced_factor = 2.2F;

/// …and at least this, so silence stays unvoiced.
constexpr float unvoiced_floor = 0.015F;

/// A pitch step of this many semitones or more starts a new note; smaller
/// steps (vibrato, a slide) stay in the note.
constexpr std::int32_t split_semitones = 2;

/// MIDI note 69 is A4 at 440 Hz, twelve notes to the octave (the MIDI tuning).
constexpr double concert_a_hz = 440.0;
constexpr double concert_a_midi = 69.0;

/// Keeps the soft mask's denominator above 0 in silent cells (float epsilon).
constexpr float mask_floor = std::numeric_limits<float>::epsilon();

/// The harmonic part of each spectrogram frame, computed while streaming
/// over the frames: only the 2r + 1 magnitude frames that the time median of
/// frame i needs are held, never the whole spectrogram.
class HarmonicStream {
public:
    HarmonicStream(std::span<const float> samples, std::size_t fft_size, std::size_t hop,
                   std::size_t frames, const MelodySettings& settings)
        : samples_(samples), hop_(hop), frames_(frames), bins_(fft_size / 2 + 1),
          time_radius_(settings.harmonic_radius), bin_radius_(settings.percussive_radius),
          window_(periodic_hann(fft_size)), fft_(fft_size),
          ring_size_(2 * std::min(time_radius_, frames) + 1), ring_(ring_size_ * bins_),
          time_median_(bins_), bin_median_(bins_), scratch_() {}

    [[nodiscard]] std::size_t bins() const { return bins_; }

    /// The harmonic magnitudes A[i][k] of frame i; frames must be asked for
    /// in increasing order.
    void harmonic_frame(std::size_t i, std::span<float> out) {
        const std::size_t last = std::min(frames_ - 1, i + time_radius_);
        while (computed_ <= last) {
            fft_.magnitudes(samples_.subspan(computed_ * hop_, fft_.size()), window_,
                            row(computed_));
            ++computed_;
        }
        const std::size_t first = i >= time_radius_ ? i - time_radius_ : 0;
        time_medians(first, last);
        bin_medians(row(i));
        const std::span<const float> x = row(i);
        for (std::size_t k = 0; k < bins_; ++k) {
            const float hm = time_median_[k] * time_median_[k];
            const float pm = bin_median_[k] * bin_median_[k];
            out[k] = hm / (hm + pm + mask_floor) * x[k];
        }
    }

private:
    std::span<float> row(std::size_t frame) {
        return std::span<float>(ring_).subspan((frame % ring_size_) * bins_, bins_);
    }

    /// Median over frames first..last of every bin.
    void time_medians(std::size_t first, std::size_t last) {
        const std::size_t count = last - first + 1;
        if (count == 9) {
            const float* rows[9];
            for (std::size_t d = 0; d < 9; ++d) {
                rows[d] = row(first + d).data();
            }
            median9_rows(rows, time_median_.data(), bins_);
            return;
        }
        scratch_.resize(count);
        for (std::size_t k = 0; k < bins_; ++k) {
            for (std::size_t d = 0; d < count; ++d) {
                scratch_[d] = row(first + d)[k];
            }
            time_median_[k] = upper_median(scratch_);
        }
    }

    /// Median over the bins k − r .. k + r (within the spectrum) of one frame.
    void bin_medians(std::span<const float> x) {
        const std::size_t r = bin_radius_;
        std::size_t k = 0;
        const auto general = [&](std::size_t bin) {
            const std::size_t from = bin >= r ? bin - r : 0;
            const std::size_t to = std::min(bins_ - 1, bin + r);
            scratch_.assign(x.begin() + static_cast<std::ptrdiff_t>(from),
                            x.begin() + static_cast<std::ptrdiff_t>(to + 1));
            bin_median_[bin] = upper_median(scratch_);
        };
        if (r == 4 && bins_ > 2 * r) {
            for (; k < r; ++k) {
                general(k);
            }
            const float* rows[9];
            for (std::size_t d = 0; d < 9; ++d) {
                rows[d] = x.data() + d; // row d holds x[k − 4 + d] at position k − 4
            }
            const std::size_t inner = bins_ - 2 * r;
            median9_rows(rows, bin_median_.data() + r, inner);
            k = bins_ - r;
        }
        for (; k < bins_; ++k) {
            general(k);
        }
    }

    std::span<const float> samples_;
    std::size_t hop_;
    std::size_t frames_;
    std::size_t bins_;
    std::size_t time_radius_;
    std::size_t bin_radius_;
    std::vector<float> window_;
    RealFft fft_;
    std::size_t ring_size_;
    std::vector<float> ring_;
    std::vector<float> time_median_;
    std::vector<float> bin_median_;
    std::vector<float> scratch_;
    std::size_t computed_ = 0;
};

/// Frame timing of the melody spectrogram: frame i is centred on
/// `centre_s` + i × `step_s`.
struct FrameTiming {
    std::size_t count = 0;
    double step_s = 0.0;
    double centre_s = 0.0;
};

/// Pitch salience of every frame: `states` values per frame, state s being
/// MIDI `min_midi` + s, weighted by register and divided by the song's
/// largest raw salience.
struct Salience {
    std::int32_t min_midi = 0;
    std::size_t states = 0;
    std::vector<float> rows;

    [[nodiscard]] const float* row(std::size_t frame) const { return rows.data() + frame * states; }
};

/// The number of pitch states; the path's back links are 16-bit, which
/// leaves room for 65535 pitches beside the unvoiced state.
std::size_t pitch_states(const MelodySettings& settings) {
    const std::size_t pitches = static_cast<std::size_t>(std::max<std::int64_t>(
        std::int64_t{settings.max_midi} - std::int64_t{settings.min_midi} + 1, 1));
    return std::min<std::size_t>(pitches, 65535);
}

/// Harmonic summation over the harmonic part of each frame: every pitch
/// collects the weighted peaks near its first `harmonics` partials.
Salience pitch_salience(std::span<const float> samples, double sr, const FrameTiming& frames,
                        const MelodySettings& settings) {
    const std::size_t fft_size = settings.fft_size;
    const double bin_hz = sr / static_cast<double>(fft_size);
    Salience salience{.min_midi = settings.min_midi, .states = pitch_states(settings), .rows = {}};
    const std::size_t states = salience.states;

    HarmonicStream stream(samples, fft_size, settings.hop, frames.count, settings);
    const std::size_t bins = stream.bins();

    // Harmonic bins of every pitch, up to the first that leaves the spectrum.
    std::vector<std::size_t> harmonic_bins(states * harmonics, 0);
    std::vector<std::size_t> harmonic_count(states, 0);
    std::vector<float> register_weight(states);
    constexpr float register_spread =
        1.0F / (2.0F * register_width_semitones * register_width_semitones);
    for (std::size_t s = 0; s < states; ++s) {
        const double midi = static_cast<double>(settings.min_midi) + static_cast<double>(s);
        const double f0 = concert_a_hz * std::pow(2.0, (midi - concert_a_midi) / 12.0);
        for (std::size_t h = 0; h < harmonics; ++h) {
            const auto bin =
                core::saturating_round<std::size_t>(static_cast<double>(h + 1) * f0 / bin_hz);
            if (bin + 1 >= bins) {
                break;
            }
            harmonic_bins[s * harmonics + h] = bin;
            harmonic_count[s] = h + 1;
        }
        const auto offset = static_cast<float>(midi - register_centre_midi);
        register_weight[s] = std::exp(-register_spread * offset * offset);
    }

    salience.rows.resize(frames.count * states);
    std::vector<float> harmonic(bins);
    float largest_raw = 0.0F;
    for (std::size_t i = 0; i < frames.count; ++i) {
        stream.harmonic_frame(i, harmonic);
        float* out = salience.rows.data() + i * states;
        for (std::size_t s = 0; s < states; ++s) {
            float raw = 0.0F;
            for (std::size_t h = 0; h < harmonic_count[s]; ++h) {
                const std::size_t b = harmonic_bins[s * harmonics + h];
                const float below = b > 0 ? harmonic[b - 1] : harmonic[b];
                raw += harmonic_weight[h] * std::max({below, harmonic[b], harmonic[b + 1]});
            }
            largest_raw = std::fmax(largest_raw, raw);
            out[s] = raw * register_weight[s];
        }
    }
    if (largest_raw > 0.0F) {
        for (float& v : salience.rows) {
            v /= largest_raw;
        }
    }
    return salience;
}

/// Voicing and pitch together: the Viterbi path over the pitch states and
/// one unvoiced state (index `salience.states`), one state per frame.
std::vector<std::uint16_t> voiced_pitch_path(const Salience& salience, std::size_t frames,
                                             const MelodySettings& settings) {
    const std::size_t voiced_states = salience.states;
    const std::size_t states = voiced_states + 1;
    const std::size_t unvoiced = voiced_states;

    std::vector<float> jump(voiced_states);
    for (std::size_t d = 0; d < voiced_states; ++d) {
        jump[d] = std::min(settings.jump_cost * static_cast<float>(d), max_jump_cost);
    }
    const auto unvoiced_score = [&](std::size_t i) {
        const float* row = salience.row(i);
        float sum = 0.0F;
        for (std::size_t s = 0; s < voiced_states; ++s) {
            sum += row[s];
        }
        return std::max(unvoiced_factor * (sum / static_cast<float>(voiced_states)),
                        unvoiced_floor);
    };
    const auto transition = [&](std::size_t from, std::size_t to) {
        if (from == unvoiced || to == unvoiced) {
            return from == to ? 0.0F : settings.voicing_cost;
        }
        return jump[from > to ? from - to : to - from];
    };
    std::vector<std::uint16_t> links(frames * states, 0);
    std::vector<float> score(states);
    std::vector<float> next(states);
    for (std::size_t s = 0; s < voiced_states; ++s) {
        score[s] = salience.rows[s];
    }
    score[unvoiced] = unvoiced_score(0);
    for (std::size_t i = 1; i < frames; ++i) {
        const float* row = salience.row(i);
        std::uint16_t* link = links.data() + i * states;
        for (std::size_t to = 0; to < states; ++to) {
            float best = std::numeric_limits<float>::lowest();
            std::size_t best_from = 0;
            for (std::size_t from = 0; from < states; ++from) {
                const float worth = score[from] - transition(from, to);
                if (worth > best) {
                    best = worth;
                    best_from = from;
                }
            }
            next[to] = best + (to == unvoiced ? unvoiced_score(i) : row[to]);
            link[to] = static_cast<std::uint16_t>(best_from);
        }
        score.swap(next);
    }
    std::size_t state = 0;
    for (std::size_t s = 1; s < states; ++s) {
        if (score[s] >= score[state]) {
            state = s;
        }
    }
    std::vector<std::uint16_t> path(frames);
    for (std::size_t i = frames; i-- > 0;) {
        path[i] = static_cast<std::uint16_t>(state);
        state = links[i * states + state];
    }
    return path;
}

/// One note in progress during segmentation.
struct OpenNote {
    std::size_t start = 0;
    std::vector<std::int32_t> midi;
    std::vector<float> strength;
};

/// Note segmentation of the path: voiced runs become notes, bridging short
/// unvoiced gaps and splitting at pitch steps of `split_semitones` or more;
/// notes too short or too unsteady are dropped.
std::vector<core::MelodyNote> segment_notes(std::span<const std::uint16_t> path,
                                            const Salience& salience, const FrameTiming& frames,
                                            const MelodySettings& settings) {
    const std::size_t unvoiced = salience.states;
    const auto max_gap = core::saturating_round<std::size_t>(settings.max_gap_s / frames.step_s);
    std::vector<core::MelodyNote> notes;
    const auto finish = [&](const OpenNote& note, std::size_t end_frame) {
        if (note.strength.empty()) {
            return;
        }
        std::vector<std::int32_t> pitches_sorted = note.midi;
        const auto middle =
            pitches_sorted.begin() + static_cast<std::ptrdiff_t>(pitches_sorted.size() / 2);
        std::nth_element(pitches_sorted.begin(), middle, pitches_sorted.end());
        const double start = frames.centre_s + static_cast<double>(note.start) * frames.step_s;
        const double end = frames.centre_s + static_cast<double>(end_frame) * frames.step_s;
        if (end - start < settings.min_note_s) {
            return;
        }
        std::vector<float> strengths = note.strength;
        float strongest = 0.0F;
        float sum = 0.0F;
        for (const float v : strengths) {
            strongest = std::fmax(strongest, v);
            sum += v;
        }
        const float steadiness = strongest > 0.0F ? upper_median(strengths) / strongest : 0.0F;
        if (!(steadiness >= settings.min_steadiness)) {
            return;
        }
        notes.push_back(core::MelodyNote{.time_s = start,
                                         .end_s = end,
                                         .midi = static_cast<float>(*middle),
                                         .strength = sum / static_cast<float>(strengths.size())});
    };
    std::optional<OpenNote> open;
    std::size_t gap = 0;
    std::int32_t previous_midi = 0;
    for (std::size_t i = 0; i < frames.count; ++i) {
        const std::size_t s = path[i];
        if (s != unvoiced) {
            const std::int32_t midi = salience.min_midi + static_cast<std::int32_t>(s);
            if (open && std::abs(midi - previous_midi) >= split_semitones) {
                finish(*open, i - gap);
                open.reset();
            }
            if (!open) {
                open = OpenNote{.start = i, .midi = {}, .strength = {}};
            }
            open->midi.push_back(midi);
            open->strength.push_back(salience.row(i)[s]);
            gap = 0;
            previous_midi = midi;
        } else if (open) {
            if (gap + 1 > max_gap) {
                finish(*open, i - gap);
                open.reset();
                gap = 0;
            } else {
                ++gap;
            }
        }
    }
    if (open) {
        finish(*open, frames.count - gap);
    }
    return notes;
}

/// The isolation filter: a short note survives only with another note
/// starting close to it; starts increase, so the nearest starts are the
/// neighbours in the list.
std::vector<core::MelodyNote> keep_supported_notes(std::span<const core::MelodyNote> notes,
                                                   const MelodySettings& settings) {
    std::vector<core::MelodyNote> kept;
    kept.reserve(notes.size());
    for (std::size_t k = 0; k < notes.size(); ++k) {
        const core::MelodyNote& note = notes[k];
        bool survives = note.end_s - note.time_s >= settings.short_note_s;
        if (!survives && k > 0) {
            survives = std::abs(notes[k - 1].time_s - note.time_s) <= settings.neighbour_s;
        }
        if (!survives && k + 1 < notes.size()) {
            survives = std::abs(notes[k + 1].time_s - note.time_s) <= settings.neighbour_s;
        }
        if (survives) {
            kept.push_back(note);
        }
    }
    return kept;
}

/// Divides every strength by the strongest, when that is above 0.
void scale_to_strongest(std::vector<core::MelodyNote>& notes) {
    float strongest = 0.0F;
    for (const core::MelodyNote& note : notes) {
        strongest = std::fmax(strongest, note.strength);
    }
    if (strongest > 0.0F) {
        for (core::MelodyNote& note : notes) {
            note.strength /= strongest;
        }
    }
}

} // namespace

std::expected<void, SettingsError> MelodySettings::validate() const {
    return SettingsCheck{}
        .at_least("melody.fft_size", fft_size, std::uint64_t{2})
        .at_most("melody.fft_size", fft_size, max_fft_size)
        .at_least("melody.hop", hop, std::uint64_t{1})
        .not_above("melody.hop", hop, "melody.fft_size", fft_size)
        .finite("melody.min_note_s", min_note_s)
        .at_least("melody.min_note_s", min_note_s, 0.0)
        .finite("melody.max_gap_s", max_gap_s)
        .at_least("melody.max_gap_s", max_gap_s, 0.0)
        .finite("melody.short_note_s", short_note_s)
        .at_least("melody.short_note_s", short_note_s, 0.0)
        .finite("melody.neighbour_s", neighbour_s)
        .at_least("melody.neighbour_s", neighbour_s, 0.0)
        .at_least("melody.min_midi", min_midi, std::int32_t{0})
        .at_most("melody.max_midi", max_midi, std::int32_t{127})
        .not_above("melody.min_midi", min_midi, "melody.max_midi", max_midi)
        .finite("melody.jump_cost", jump_cost)
        .at_least("melody.jump_cost", jump_cost, 0.0F)
        .finite("melody.voicing_cost", voicing_cost)
        .at_least("melody.voicing_cost", voicing_cost, 0.0F)
        .finite("melody.min_steadiness", min_steadiness)
        .result();
}

std::vector<core::MelodyNote> extract_melody(std::span<const float> samples,
                                             std::uint32_t sample_rate,
                                             const MelodySettings& settings) {
    const std::size_t fft_size = settings.fft_size;
    const std::size_t hop = settings.hop;
    const std::size_t n = samples.size();
    if (n < fft_size || fft_size < 2 || hop == 0) {
        return {};
    }
    const double sr = std::max(static_cast<double>(sample_rate), 1.0);
    const FrameTiming frames{.count = (n - fft_size) / hop + 1,
                             .step_s = static_cast<double>(hop) / sr,
                             .centre_s = static_cast<double>(fft_size / 2) / sr};

    const Salience salience = pitch_salience(samples, sr, frames, settings);
    const std::vector<std::uint16_t> path = voiced_pitch_path(salience, frames.count, settings);
    std::vector<core::MelodyNote> notes =
        keep_supported_notes(segment_notes(path, salience, frames, settings), settings);
    scale_to_strongest(notes);
    return notes;
}

std::vector<core::MelodyNote> extract_melody(const AudioData& audio,
                                             const MelodySettings& settings) {
    return extract_melody(audio.samples, audio.sample_rate, settings);
}

} // namespace tavelark::audio::analysis
