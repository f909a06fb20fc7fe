/*
 * Runs the network over a song and hands back its notes. `transcribe` loads the model and
 * resamples the audio, `transcribe_samples` works with a model already loaded, and `posteriors`
 * feeds the windows through one at a time, then joins the results. Errors of the runtime, and
 * cancellation with them, are wrapped as `Ml`; outputs that are absent or of the wrong size get
 * kinds of their own.
 */
#include "poly/transcribe.hpp"

#include "audio/resample.hpp"
#include "poly/frames.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace tavelark::poly {

namespace {

// Cancellation passes through here too, so callers tell it from a real failure by the inner
// error's kind.
PolyError ml_error(ml::MlError error) {
    PolyError failure;
    failure.kind = PolyError::Kind::Ml;
    failure.ml = std::move(error);
    return failure;
}

PolyError no_output(const std::string& model, std::string output) {
    PolyError failure;
    failure.kind = PolyError::Kind::NoOutput;
    failure.model = model;
    failure.output = std::move(output);
    return failure;
}

PolyError shape_error(const std::string& model, std::string output,
                      std::vector<std::uint64_t> shape) {
    PolyError failure;
    failure.kind = PolyError::Kind::Shape;
    failure.model = model;
    failure.output = std::move(output);
    failure.shape = std::move(shape);
    return failure;
}

// One posterior output of a window, looked up by name (a build that took
// them by position would read the onsets as notes: the model declares the
// onset output first).
std::expected<std::vector<float>, PolyError> take(std::vector<ml::Output>& outputs,
                                                  std::string_view name, const std::string& model,
                                                  const char* shown) {
    const auto found = std::ranges::find(outputs, name, &ml::Output::name);
    if (found == outputs.end()) {
        return std::unexpected(no_output(model, shown));
    }
    // Compares the number of values, 172 × 88 = 15136, and not the dimensions; the shape is only
    // passed on for the message.
    if (found->data.size() != frames::window_values) {
        return std::unexpected(shape_error(model, shown, found->shape));
    }
    // Moves the data out, so an output can be taken only once from each run.
    return std::move(found->data);
}

} // namespace

std::string PolyError::message() const {
    switch (kind) {
    case Kind::Ml:
        return ml.message();
    case Kind::Shape:
        return fmt::format("`{}` returned `{}` with shape [{}]; expected [1, {}, {}]", model,
                           output, fmt::join(shape, ", "), frames::window_frames,
                           frames::pitch_rows);
    // Leaves the switch to share the last return, which also serves values outside the enum.
    case Kind::NoOutput:
        break;
    }
    return fmt::format("`{}` returned no `{}` output", model, output);
}

std::expected<Posteriors, PolyError> posteriors(const ml::Runtime& runtime, const ml::Loaded& model,
                                                std::span<const float> samples,
                                                const WindowProgress& progress,
                                                const std::atomic<bool>& cancel) {
    // At least 1, even for empty audio. 30 s are 661500 samples: (661500 + 3840) / 36164 rounds up
    // to 19 windows.
    const std::size_t total = frames::windows(samples.size());
    std::vector<std::vector<float>> note_windows;
    std::vector<std::vector<float>> onset_windows;
    note_windows.reserve(total);
    onset_windows.reserve(total);
    progress(0, total);
    for (std::size_t index = 0; index < total; ++index) {
        // Read before each window, the first included. A window already running is finished first,
        // and the windows collected so far are discarded.
        if (cancel.load()) {
            return std::unexpected(
                ml_error(ml::MlError::named(ml::MlError::Kind::Cancelled, model.name)));
        }
        // The shape's product must match the data: 1 × 43844 × 1 values, which is what
        // `frames::window` gives, padded with zeros where the song ends.
        const std::vector<ml::Input> inputs{{.name = std::string(input_name),
                                             .shape = {1, frames::window_samples, 1},
                                             .data = frames::window(samples, index)}};
        auto outputs = runtime.run(model, inputs);
        if (!outputs) {
            return std::unexpected(ml_error(std::move(outputs.error())));
        }
        if (outputs->empty()) {
            return std::unexpected(no_output(model.name, "note"));
        }
        auto note = take(*outputs, note_output, model.name, "note");
        if (!note) {
            return std::unexpected(std::move(note.error()));
        }
        auto onset = take(*outputs, onset_output, model.name, "onset");
        if (!onset) {
            return std::unexpected(std::move(onset.error()));
        }
        // Both lists grow together and only after both outputs were accepted, so entry n of each
        // belongs to window n.
        note_windows.push_back(std::move(*note));
        onset_windows.push_back(std::move(*onset));
        progress(index + 1, total);
    }
    // `take` has already checked each window's size, so a refusal is not expected here; the error
    // then carries an empty shape. For 30 s, 19 windows give 2698 kept frames, of which the first
    // 2580 remain.
    auto note = frames::stitch(note_windows, frames::pitch_rows, samples.size());
    if (!note) {
        return std::unexpected(shape_error(model.name, "note", {}));
    }
    // Frees the separate note windows before the onsets are joined, so that the note values are
    // not held twice meanwhile.
    note_windows = {};
    auto onset = frames::stitch(onset_windows, frames::pitch_rows, samples.size());
    if (!onset) {
        return std::unexpected(shape_error(model.name, "onset", {}));
    }
    // Has to be read before `note` is moved from. It holds for the onsets as well, since both were
    // joined from equally many windows with the same sample count.
    const std::size_t frames = note->size() / frames::pitch_rows;
    return Posteriors{.note = std::move(*note), .onset = std::move(*onset), .frames = frames};
}

std::expected<Transcribed, PolyError> transcribe_samples(const ml::Runtime& runtime,
                                                         const ml::Loaded& model,
                                                         std::span<const float> samples,
                                                         const WindowProgress& progress,
                                                         const std::atomic<bool>& cancel) {
    const auto heard = posteriors(runtime, model, samples, progress, cancel);
    if (!heard) {
        return std::unexpected(heard.error());
    }
    // Name and hash come from the loaded model, so the side file records what was really run.
    return Transcribed{
        .notes = notes::notes(*heard), .model = model.name, .model_sha256 = model.sha256};
}

std::expected<Transcribed, PolyError> transcribe(ml::Runtime& runtime, const ml::ModelStore& store,
                                                 const ml::ModelSpec& spec,
                                                 const audio::AudioData& audio,
                                                 const WindowProgress& progress,
                                                 const std::atomic<bool>& cancel) {
    // Loaded before resampling, so that a model that fails to load costs no work on the audio.
    const auto model = runtime.load(store, spec);
    if (!model) {
        return std::unexpected(ml_error(model.error()));
    }
    // The network's windows are cut from audio at 22050 Hz, so audio at any other rate would shift
    // both pitches and times. The vector has to outlive the call below, which only sees a span of
    // it.
    const std::vector<float> samples =
        audio::resample(audio.samples, audio.sample_rate, frames::rate_hz);
    return transcribe_samples(runtime, *model, samples, progress, cancel);
}

} // namespace tavelark::poly
