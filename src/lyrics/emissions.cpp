/*
 * Turns a song's samples into one table of per-frame log-probabilities by running the model over
 * overlapping windows. The window plan fixes which samples each run gets and which of its frames
 * survive; the main loop normalises a window, runs it, checks the shape and frame count of the
 * answer, and appends the kept rows. Rows are only appended, so the windows must be handled in
 * plan order. An error or a cancel drops the rows gathered so far.
 */
#include "lyrics/emissions.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace tavelark::lyrics {

namespace {

// 60 s windows every 50 s: neighbours overlap by 10 s (500 frames), and
// each keeps the frames at least 5 s (250 frames) away from its cuts.
constexpr std::size_t window_samples = 960'000;
// The hop is 2500 frames, so frame 250 of a window is frame 2750 of the one before, just where
// that one stops being kept. A change to these numbers must leave keep_end_frames equal to the hop
// in frames plus the margin.
constexpr std::size_t window_hop_samples = 800'000;
constexpr std::size_t keep_margin_frames = 250;
constexpr std::size_t keep_end_frames = 2750;
constexpr std::size_t model_classes = 32;

ml::MlError run_error(const ml::Loaded& model, std::string detail) {
    ml::MlError error = ml::MlError::named(ml::MlError::Kind::Run, model.name);
    error.detail = std::move(detail);
    return error;
}

// Zero mean and unit variance, the statistics summed in double.
std::vector<float> normalised(std::span<const float> samples) {
    // The samples must not be empty, as both statistics divide by their count; the caller passes
    // at least 400.
    const double n = static_cast<double>(samples.size());
    double sum = 0.0;
    for (const float x : samples) {
        sum += x;
    }
    const double mean = sum / n;
    double squares = 0.0;
    for (const float x : samples) {
        const double d = x - mean;
        squares += d * d;
    }
    // The small term keeps a constant window (silence) at zeros.
    const double scale = 1.0 / (std::sqrt(squares / n) + 0.0000001);
    std::vector<float> out(samples.size());
    std::ranges::transform(samples, out.begin(),
                           [&](float x) { return static_cast<float>((x - mean) * scale); });
    return out;
}

// One row of logits as log-probabilities. The maximum ignores NaN; a row
// holding NaN or +inf still comes out NaN throughout, through its sum.
void append_log_softmax(std::span<const float> logits, std::vector<float>& out) {
    // With the maximum taken off, no finite logit gives an exponential above 1; a logit of 100
    // would overflow a float by itself. Two logits of 0 both come out as about -0.693.
    float top = -std::numeric_limits<float>::infinity();
    for (const float x : logits) {
        top = std::fmax(top, x);
    }
    float sum = 0.0F;
    for (const float x : logits) {
        sum += std::exp(x - top);
    }
    const float log_sum = std::log(sum);
    for (const float x : logits) {
        out.push_back((x - top) - log_sum);
    }
}

} // namespace

std::vector<Window> window_plan(std::size_t samples) {
    std::vector<Window> plan;
    if (samples == 0) {
        return plan;
    }
    if (samples <= window_samples) {
        plan.push_back(Window{.start = 0, .end = samples});
        return plan;
    }
    std::size_t start = 0;
    plan.push_back(
        Window{.start = 0, .end = window_samples, .keep_from = 0, .keep_to = keep_end_frames});
    // A middle window follows while the next one would still end inside the
    // audio at full length.
    while (start + window_hop_samples + window_samples < samples) {
        start += window_hop_samples;
        plan.push_back(Window{.start = start,
                              .end = start + window_samples,
                              .keep_from = keep_margin_frames,
                              .keep_to = keep_end_frames});
    }
    // The last window starts here with more than 160000 samples left, so it has frames beyond the
    // 250 it gives up. For 1000000 samples it is [800000, 1000000), with 624 frames of which 374
    // are kept; with the 2750 before them they make 3124, as one pass would.
    start += window_hop_samples;
    plan.push_back(Window{.start = start,
                          .end = std::min(samples, start + window_samples),
                          .keep_from = keep_margin_frames});
    return plan;
}

std::expected<Emissions, ml::MlError>
compute_with(const ml::Runtime& runtime, const ml::Loaded& model, std::span<const float> samples,
             const WindowProgress& progress, const std::atomic<bool>& cancel) {
    const std::vector<Window> plan = window_plan(samples.size());
    const std::uint64_t total = plan.size();
    progress(0, total);

    Emissions emissions;
    emissions.classes = model_classes;
    // The subtraction is unsigned and would wrap round for a shorter song.
    if (samples.size() >= frame_kernel_samples) {
        // The stitched frames are those of one pass over the whole song.
        emissions.log_probs.reserve(
            ((samples.size() - frame_kernel_samples) / frame_stride_samples + 1) * model_classes);
    }
    for (std::size_t i = 0; i < plan.size(); ++i) {
        // Only the flag's own value is used here, so relaxed order is enough.
        if (cancel.load(std::memory_order_relaxed)) {
            return std::unexpected(ml::MlError::named(ml::MlError::Kind::Cancelled, model.name));
        }
        const Window& window = plan[i];
        const std::span<const float> part =
            samples.subspan(window.start, window.end - window.start);
        // A shorter window adds no rows but still counts as done in the progress.
        if (part.size() >= frame_kernel_samples) {
            const ml::Input input{
                .name = "input_values", .shape = {1, part.size()}, .data = normalised(part)};
            auto outputs = runtime.run(model, std::span<const ml::Input>(&input, 1));
            if (!outputs) {
                return std::unexpected(std::move(outputs.error()));
            }
            if (outputs->empty()) {
                return std::unexpected(run_error(model, "the model returned no output"));
            }
            const ml::Output& logits = outputs->front();
            if (logits.shape.size() != 3 || logits.shape[2] != model_classes) {
                return std::unexpected(
                    run_error(model, fmt::format("unexpected logits shape [{}]",
                                                 fmt::join(logits.shape, ", "))));
            }
            const std::uint64_t frames = logits.shape[1];
            // 400 samples make 1 frame, 720 make 2.
            const std::size_t expected =
                (part.size() - frame_kernel_samples) / frame_stride_samples + 1;
            // The kept ranges are counted in frames of this stride, so an answer with another
            // count would shift the rows that follow in time.
            if (frames != expected) {
                return std::unexpected(run_error(
                    model, fmt::format("{} frames for {} samples; expected {} (stride {})", frames,
                                       part.size(), expected, frame_stride_samples)));
            }
            // The batch size is not looked at, but a batch of 0 holds no frames
            // to read.
            if (logits.data.size() < expected * model_classes) {
                return std::unexpected(
                    run_error(model, fmt::format("unexpected logits shape [{}]",
                                                 fmt::join(logits.shape, ", "))));
            }
            // A window whose keep_to is the largest value is cut here to the frames it has.
            const std::size_t keep_to = std::min<std::size_t>(expected, window.keep_to);
            const std::span<const float> values(logits.data);
            for (std::size_t j = window.keep_from; j < keep_to; ++j) {
                append_log_softmax(values.subspan(j * model_classes, model_classes),
                                   emissions.log_probs);
            }
        }
        progress(i + 1, total);
    }
    // Each append adds a whole row, so the division leaves no rest.
    emissions.frames = emissions.log_probs.size() / model_classes;
    return emissions;
}

} // namespace tavelark::lyrics
