/*
 * Measures the technical quality of decoded audio and turns the numbers into a verdict. `assess`
 * is the main path: it views the samples as a mono mix, gathers bitrate, spectrum end, clipping
 * and DC offset into a `Quality`, then hands these facts to `judge`, which holds the severity
 * thresholds. The spectrum search is a template, so the mix read in place and a plain span go
 * through the same code. No state is kept between calls.
 */
#include "audio/quality.hpp"

#include "audio/decode.hpp"
#include "core/numeric.hpp"

#include <fftw3.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <numbers>

namespace tavelark::audio {
namespace {

constexpr std::size_t fft_size = 4096;
constexpr std::size_t fft_hop = 2048;
constexpr std::size_t fft_bins = fft_size / 2 + 1;
constexpr float clip_level = 0.999F;
constexpr std::size_t clip_run = 3;

// Buffers from `fftwf_alloc_*` must go back through `fftwf_free`, not `delete`, hence the deleters
// for `unique_ptr`.
struct FftwFloatFree {
    void operator()(void* p) const { fftwf_free(p); }
};
struct FftwPlanDestroy {
    void operator()(fftwf_plan_s* p) const { fftwf_destroy_plan(p); }
};

[[nodiscard]] std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // Only A to Z change, whatever the locale; bytes of a multi-byte character pass through as
        // they are.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// The song's mono mix read in place, value by value as `Channels::mono`
// makes it: a frame's samples summed in channel order and divided by the
// channel count (a trailing partial frame counts as one).
class MonoView {
public:
    // A channel count of 0 is taken as 1, so neither the frame count nor the average divides by
    // zero.
    explicit MonoView(const Channels& song)
        : samples_(song.samples), channels_(std::max<std::size_t>(song.channels, 1)),
          divisor_(static_cast<float>(channels_)) {}

    // Rounds up, so 5 samples in 2 channels make 3 frames, the last holding one sample.
    [[nodiscard]] std::size_t size() const { return (samples_.size() + channels_ - 1) / channels_; }
    float operator[](std::size_t frame) const {
        const std::size_t at = frame * channels_;
        // Stops a trailing partial frame at the last sample; its sum is still divided by the full
        // channel count.
        const std::size_t end = std::min(at + channels_, samples_.size());
        float sum = 0.0f;
        for (std::size_t i = at; i < end; ++i) {
            sum += samples_[i];
        }
        return sum / divisor_;
    }

private:
    // Not owned: the song's samples must outlive the view.
    std::span<const float> samples_;
    std::size_t channels_;
    float divisor_;
};

// Declared ahead because `assess` uses it before its definition. `Mono` needs only `size()` and
// `operator[]`.
template <class Mono>
std::optional<double> bandwidth_of(const Mono& mono, std::uint32_t sample_rate);

} // namespace

std::string_view verdict_name(Verdict verdict) {
    switch (verdict) {
    case Verdict::Good:
        return "good";
    case Verdict::Fair:
        return "fair";
    case Verdict::Poor:
        return "poor";
    }
    // Reached only by a value outside the enumerators.
    return "good";
}

std::optional<Verdict> verdict_from_name(std::string_view name) {
    // Compares against `verdict_name` itself, so the two directions cannot drift apart; a new
    // enumerator must be added to this list too.
    for (const Verdict v : {Verdict::Good, Verdict::Fair, Verdict::Poor}) {
        if (verdict_name(v) == name) {
            return v;
        }
    }
    return std::nullopt;
}

Quality assess(const Channels& song, std::uint64_t file_bytes, bool lossy, double true_peak_dbtp) {
    // Read in place: a copy of the mix would hold half the song again.
    const MonoView mono(song);
    Quality q;
    q.sample_rate = song.sample_rate;
    q.channels = song.channels;
    q.lossy = lossy;

    // Rounds down, unlike `mono.size()`: a trailing partial frame adds no playing time.
    const std::size_t frames = song.samples.size() / std::max<std::size_t>(song.channels, 1);
    const double duration_s = static_cast<double>(frames) /
                              static_cast<double>(std::max<std::uint32_t>(song.sample_rate, 1));
    // Without a whole frame there is no duration to divide by, and the bitrate stays absent.
    if (duration_s > 0.0) {
        // The whole file counts, tags and pictures included: 4,800,000 bytes over 240 s give 160
        // kbps.
        q.bitrate_kbps = core::saturating_round<std::uint32_t>(static_cast<double>(file_bytes) *
                                                               8.0 / duration_s / 1000.0);
    }
    q.bandwidth_hz = bandwidth_of(mono, song.sample_rate);
    q.clipping_share = clipping_share(song.samples);
    if (mono.size() > 0) {
        double sum = 0.0;
        // Summed in double, because a float total over millions of samples would lose the small
        // values.
        for (std::size_t i = 0; i < mono.size(); ++i) {
            sum += static_cast<double>(mono[i]);
        }
        q.dc_offset = sum / static_cast<double>(mono.size());
    }
    Judgement j = judge(q.sample_rate, q.lossy, q.bitrate_kbps, q.bandwidth_hz, q.clipping_share,
                        true_peak_dbtp, q.dc_offset, q.channels);
    q.verdict = j.verdict;
    q.issues = std::move(j.issues);
    return q;
}

Judgement judge(std::uint32_t sample_rate, bool lossy, std::optional<std::uint32_t> bitrate_kbps,
                std::optional<double> bandwidth_hz, double clipping_share, double true_peak_dbtp,
                double dc_offset, std::size_t channels) {
    std::vector<Issue> issues;
    const auto add = [&issues](Verdict severity, std::string what) {
        issues.push_back(Issue{severity, std::move(what)});
    };

    // 44100 Hz and up raise nothing, 32000 to 44099 Hz is fair, anything lower is poor.
    if (sample_rate < 44100) {
        add(sample_rate < 32000 ? Verdict::Poor : Verdict::Fair,
            fmt::format("sample rate {:.1f} kHz", static_cast<double>(sample_rate) / 1000.0));
    }
    // A lossless file's bitrate depends on how well the music packs, so only lossy files are held
    // to it. 128 kbps is fair, 95 is poor and 160 passes.
    if (lossy && bitrate_kbps && *bitrate_kbps < 160) {
        add(*bitrate_kbps < 96 ? Verdict::Poor : Verdict::Fair,
            fmt::format("{} kbps", *bitrate_kbps));
    }
    if (bandwidth_hz && *bandwidth_hz < 17000.0) {
        add(*bandwidth_hz < 15000.0 ? Verdict::Poor : Verdict::Fair,
            fmt::format("spectrum ends at {:.1f} kHz (a low-bitrate encode somewhere in its past)",
                        *bandwidth_hz / 1000.0));
    }
    // The higher limit is tested first so that one share raises one issue: 0.0005 misses 0.1 % but
    // exceeds 0.01 %, giving a fair issue that reads "0.050 %".
    if (clipping_share > 0.001) {
        add(Verdict::Poor,
            fmt::format("clipped ({:.2f} % of the samples)", clipping_share * 100.0));
    } else if (clipping_share > 0.0001) {
        add(Verdict::Fair,
            fmt::format("some clipping ({:.3f} % of the samples)", clipping_share * 100.0));
    }
    if (true_peak_dbtp > 1.0) {
        add(Verdict::Fair,
            fmt::format("true peak {:+.1f} dBTP (inter-sample overs)", true_peak_dbtp));
    } else if (true_peak_dbtp > 0.0) {
        // Good severity lists the peak for information without lowering the verdict.
        add(Verdict::Good, fmt::format("true peak {:+.1f} dBTP", true_peak_dbtp));
    }
    if (std::abs(dc_offset) > 0.02) {
        add(Verdict::Fair, fmt::format("DC offset {:+.1f} %", dc_offset * 100.0));
    }
    if (channels == 1) {
        add(Verdict::Good, "mono");
    }

    // Relies on the enumerators' order, Good < Fair < Poor. The sort must be stable to keep equal
    // severities in the order of the rules above.
    std::stable_sort(issues.begin(), issues.end(),
                     [](const Issue& a, const Issue& b) { return a.severity > b.severity; });
    Judgement judgement;
    // After the sort the front issue is the worst. Read it before the list is moved away below.
    judgement.verdict = issues.empty() ? Verdict::Good : issues.front().severity;
    judgement.issues = std::move(issues);
    return judgement;
}

std::optional<double> bandwidth_cutoff(std::span<const float> mono, std::uint32_t sample_rate) {
    return bandwidth_of(mono, sample_rate);
}

namespace {

template <class Mono>
std::optional<double> bandwidth_of(const Mono& mono, std::uint32_t sample_rate) {
    // One full window is the least that can be analysed; this also keeps the unsigned subtraction
    // in the frame count from wrapping.
    if (mono.size() < fft_size) {
        return std::nullopt;
    }

    std::array<float, fft_size> window{};
    for (std::size_t k = 0; k < fft_size; ++k) {
        // A periodic Hann window, 0 at k = 0 and 1 at k = 2048. It fades the frame's edges, whose
        // jumps would otherwise leak energy into the bins above a real cutoff.
        window[k] =
            0.5F - 0.5F * std::cos(static_cast<float>(k) * 2.0F * std::numbers::pi_v<float> /
                                   static_cast<float>(fft_size));
    }

    // One plan, reused for every frame with its own aligned buffers.
    std::unique_ptr<float, FftwFloatFree> in(fftwf_alloc_real(fft_size));
    std::unique_ptr<fftwf_complex, FftwFloatFree> out(fftwf_alloc_complex(fft_bins));
    // The plan is tied to these two buffers, so each frame must be written into `in` and read from
    // `out`. Being declared last, it is destroyed before them.
    std::unique_ptr<fftwf_plan_s, FftwPlanDestroy> plan(
        fftwf_plan_dft_r2c_1d(static_cast<int>(fft_size), in.get(), out.get(), FFTW_ESTIMATE));

    std::vector<double> sum(fft_bins, 0.0);
    // Counts full windows only: 10000 samples give 5904 / 2048 + 1 = 3 frames, ending at sample
    // 8192, and the rest is not analysed.
    const std::size_t frames = (mono.size() - fft_size) / fft_hop + 1;
    for (std::size_t f = 0; f < frames; ++f) {
        const std::size_t frame = f * fft_hop;
        for (std::size_t k = 0; k < fft_size; ++k) {
            in.get()[k] = mono[frame + k] * window[k];
        }
        fftwf_execute(plan.get());
        for (std::size_t k = 0; k < fft_bins; ++k) {
            const float re = out.get()[k][0];
            const float im = out.get()[k][1];
            // Adds power rather than decibels, so the result is the mean power per bin over the
            // song.
            sum[k] += static_cast<double>(re * re + im * im);
        }
    }

    std::vector<double> spectrum_db(fft_bins);
    for (std::size_t k = 0; k < fft_bins; ++k) {
        // The tiny term keeps the logarithm finite: a silent bin reads -200 dB. Digital silence is
        // thus a flat line with no cliff in it.
        spectrum_db[k] = 10.0 * std::log10(sum[k] / static_cast<double>(frames) + 1e-20);
    }
    std::vector<double> smooth(fft_bins);
    // Averages each bin with its neighbours, three bins inside and two at either end, so that a
    // single odd bin counts for less.
    for (std::size_t k = 0; k < fft_bins; ++k) {
        const std::size_t lo = k == 0 ? 0 : k - 1;
        const std::size_t hi = std::min(k + 1, fft_bins - 1);
        double s = 0.0;
        for (std::size_t j = lo; j <= hi; ++j) {
            s += spectrum_db[j];
        }
        smooth[k] = s / static_cast<double>(hi - lo + 1);
    }
    // Needs `to` > `from`. The callers below ensure it, with `width` at least 1 and the loop
    // condition keeping both bands inside the spectrum.
    const auto mean = [&smooth](std::size_t from, std::size_t to) { // [from, to)
        double s = 0.0;
        for (std::size_t j = from; j < to; ++j) {
            s += smooth[j];
        }
        return s / static_cast<double>(to - from);
    };

    // At 44100 Hz a bin is about 10.77 Hz wide, which makes `width` 46, `start` 743 and `step` 11.
    const double bin_hz = static_cast<double>(std::max<std::uint32_t>(sample_rate, 1)) /
                          static_cast<double>(fft_size);
    const std::size_t width = std::max<std::size_t>(
        core::saturating_round<std::size_t>(500.0 / bin_hz), 1); // about 500 Hz
    const std::size_t start = core::saturating_cast<std::size_t>(8000.0 / bin_hz);
    const std::size_t step = std::max<std::size_t>(width / 4, 1);
    // A lossy encoder's low-pass leaves a band that is 20 dB below the one
    // under it, with everything above staying down too.
    for (std::size_t i = start; i <= fft_bins && fft_bins - i >= 2 * width; i += step) {
        const double below = mean(i, i + width);
        const double above = mean(i + width, i + 2 * width);
        const double rest = mean(i + width, fft_bins);
        // The test on `rest` rejects a mere notch, where the level comes back higher up. The
        // search goes upwards and the first match wins.
        if (below - above >= 20.0 && below - rest >= 20.0) {
            // The edge between the two bands: at 44100 Hz, i = 1480 gives bin 1526, about 16430
            // Hz, which `judge` rates fair.
            return static_cast<double>(i + width) * bin_hz;
        }
    }
    return std::nullopt;
}

} // namespace

double clipping_share(std::span<const float> interleaved) {
    if (interleaved.empty()) {
        return 0.0;
    }
    std::size_t clipped = 0;
    std::size_t run = 0;
    for (const float x : interleaved) {
        if (std::abs(x) >= clip_level) { // NaN is false here and ends a run
            ++run;
            continue;
        }
        // A run's length is known only once it ends, so it is counted here, whole or not at all.
        // Of the 8 samples 1, 1, 1, 0, 1, 1, 0, 0 the first three count, a share of 0.375.
        if (run >= clip_run) {
            clipped += run;
        }
        run = 0;
    }
    // A run that lasts to the final sample meets no quieter one to close it.
    if (run >= clip_run) {
        clipped += run;
    }
    return static_cast<double>(clipped) / static_cast<double>(interleaved.size());
}

bool is_lossy(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    const std::size_t dot = name.rfind('.');
    // A leading dot marks a hidden file, not an extension, so ".mp3" is not lossy. "song." passes
    // this test but leaves an empty extension that matches nothing.
    if (dot == std::string::npos || dot == 0) {
        return false;
    }
    // Non-ASCII bytes (valid UTF-8 or not) never match the ASCII names below.
    const std::string ext = ascii_lower(std::string_view(name).substr(dot + 1));
    static constexpr std::array<std::string_view, 8> lossy{"mp3", "m4a", "aac", "ogg",
                                                           "oga", "wma", "mp4", "opus"};
    return std::find(lossy.begin(), lossy.end(), ext) != lossy.end();
}

} // namespace tavelark::audio
