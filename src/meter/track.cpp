/*
 * Runs the beat tracker's two models over a song. Intact models are looked up and loaded, the
 * audio is resampled, the front end turns the samples into a mel spectrogram, and the tracker
 * reads that chunk by chunk. The logits are stitched into one list per song and decoded into times
 * only when the last chunk is in. Each step hands back either its result or a `MeterError`, and
 * the first error ends the run. Model outputs are checked for presence and size before their data
 * is used.
 */
#include "meter/track.hpp"

#include "audio/resample.hpp"
#include "meter/peaks.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace tavelark::meter {

namespace {

// `model` stays empty, because the message for this kind is `detail` alone.
MeterError ml_error(const ml::MlError& error) {
    MeterError failure;
    failure.kind = MeterError::Kind::Ml;
    failure.detail = error.message();
    return failure;
}

MeterError no_output(const std::string& model, std::string output) {
    MeterError failure;
    failure.kind = MeterError::Kind::NoOutput;
    failure.model = model;
    failure.output = std::move(output);
    return failure;
}

MeterError shape_error(const std::string& model, std::string output,
                       const std::vector<std::uint64_t>& shape, std::string expected) {
    MeterError failure;
    failure.kind = MeterError::Kind::Shape;
    failure.model = model;
    failure.output = std::move(output);
    // A shape of 1, 300, 64 reads "[1, 300, 64]".
    failure.shape = fmt::format("[{}]", fmt::join(shape, ", "));
    failure.expected = std::move(expected);
    return failure;
}

// The first output, in the model's order, with either name.
const ml::Output* find_output(const std::vector<ml::Output>& outputs, std::string_view name,
                              std::string_view alias) {
    const auto found = std::ranges::find_if(outputs, [&](const ml::Output& output) {
        return output.name == name || output.name == alias;
    });
    // The pointer leads into `outputs`, so it is valid only while the caller keeps that vector
    // unchanged.
    return found == outputs.end() ? nullptr : &*found;
}

} // namespace

// Looks for a usable pair in order of preference: the front end, then `beat_this`, then
// `beat_this_small`. The pointers in the result lead into `registry`, which has to outlive it.
TrackerChoice installed(const ml::ModelStore& store, const ml::Registry& registry) {
    TrackerChoice choice;
    // Whether `spec` is intact; the first damaged one is remembered.
    const auto is_intact = [&](const ml::ModelSpec& spec) {
        const ml::ModelStatus::Kind kind = store.status(spec).kind;
        if (kind == ml::ModelStatus::Kind::Damaged && choice.damaged == nullptr) {
            choice.damaged = &spec;
        }
        return kind == ml::ModelStatus::Kind::Installed;
    };
    // Neither tracker can be used without the front end, so their files are not checked when it is
    // missing or damaged; `damaged` then names the front end or nothing.
    if (!is_intact(registry.beat_this_mel)) {
        return choice;
    }
    for (const ml::ModelSpec* tracker : {&registry.beat_this, &registry.beat_this_small}) {
        if (is_intact(*tracker)) {
            // Builds a new result instead of filling `choice`, which drops a damaged `beat_this`
            // noted on the way once `beat_this_small` proves intact.
            return {Trackers{&registry.beat_this_mel, tracker}, nullptr};
        }
    }
    return choice;
}

std::expected<Meter, MeterError> track(ml::Runtime& runtime, const ml::ModelStore& store,
                                       const Trackers& models, const audio::AudioData& audio) {
    const auto front_end = runtime.load(store, *models.front_end);
    if (!front_end) {
        return std::unexpected(ml_error(front_end.error()));
    }
    const auto tracker = runtime.load(store, *models.tracker);
    if (!tracker) {
        return std::unexpected(ml_error(tracker.error()));
    }
    // The models are fed samples at `tracker_rate_hz`, whatever rate the song was decoded at.
    const std::vector<float> samples =
        audio::resample(audio.samples, audio.sample_rate, tracker_rate_hz);
    // Nothing sets this flag, so a run started here goes on to its end or its first error; the
    // progress callback is likewise empty.
    const std::atomic<bool> never{false};
    return track_samples_with(
        runtime, *front_end, *tracker, samples, [](std::uint64_t, std::uint64_t) {}, never);
}

std::expected<Meter, MeterError>
track_samples_with(const ml::Runtime& runtime, const ml::Loaded& front_end,
                   const ml::Loaded& tracker, std::span<const float> samples,
                   const ChunkProgress& progress, const std::atomic<bool>& cancel) {
    const auto mel = mel_spectrogram(runtime, front_end, samples);
    if (!mel) {
        return std::unexpected(mel.error());
    }
    const auto logits = predict(runtime, tracker, *mel, progress, cancel);
    if (!logits) {
        return std::unexpected(logits.error());
    }
    // Decoding waits for the whole song, since a peak is judged against frames on both sides and
    // these may come from different chunks.
    peaks::Decoded decoded = peaks::decode(logits->beat, logits->downbeat);
    return Meter{.beats = std::move(decoded.beats),
                 .downbeats = std::move(decoded.downbeats),
                 .model = tracker.name,
                 .model_sha256 = tracker.sha256};
}

std::expected<Mel, MeterError> mel_spectrogram(const ml::Runtime& runtime,
                                               const ml::Loaded& front_end,
                                               std::span<const float> samples) {
    const std::vector<ml::Input> inputs{
        {.name = "audio_pcm",
         .shape = {1, samples.size()},
         .data = std::vector<float>(samples.begin(), samples.end())}};
    // Not const, so that the spectrogram can be moved out below instead of copied.
    auto outputs = runtime.run(front_end, inputs);
    if (!outputs) {
        return std::unexpected(ml_error(outputs.error()));
    }
    const auto found = std::ranges::find(*outputs, "mel_spectrogram", &ml::Output::name);
    if (found == outputs->end()) {
        return std::unexpected(no_output(front_end.name, "mel_spectrogram"));
    }
    // The rank is tested first, which makes the indexing after it valid. The band count has to
    // match because the chunks are cut from `values` as rows of 128.
    if (found->shape.size() != 3 || found->shape[0] != 1 || found->shape[2] != chunks::mel_bands) {
        return std::unexpected(
            shape_error(front_end.name, "mel_spectrogram", found->shape, "[1, frames, 128]"));
    }
    return Mel{.values = std::move(found->data), .frames = found->shape[1]};
}

std::expected<chunks::Stitched, MeterError> predict(const ml::Runtime& runtime,
                                                    const ml::Loaded& tracker, const Mel& mel,
                                                    const ChunkProgress& progress,
                                                    const std::atomic<bool>& cancel) {
    chunks::Stitched stitched(mel.frames);
    // 3000 frames give the starts -6, 1482 and 1506: the third would be 2970, but is moved back so
    // that its chunk ends at 3006.
    const std::vector<std::int64_t> starts = chunks::starts(mel.frames);
    const std::uint64_t total = starts.size();
    // Announces the total before the first chunk, so a listener can show 0 of it while the model
    // runs.
    progress(0, total);
    std::uint64_t done = 0;
    for (const std::int64_t start : starts) {
        // The flag is read once before each chunk, so cancelling takes effect between model runs,
        // and the logits gathered so far are dropped.
        if (cancel.load()) {
            return std::unexpected(
                ml_error(ml::MlError::named(ml::MlError::Kind::Cancelled, tracker.name)));
        }
        std::vector<float> chunk = chunks::cut(mel.values, mel.frames, start);
        // Must be computed before `chunk` is moved into the input below. It can be less than 1500,
        // as a short song gives a short chunk.
        const std::uint64_t frames = chunk.size() / chunks::mel_bands;
        const std::vector<ml::Input> inputs{{.name = "spectrogram",
                                             .shape = {1, frames, chunks::mel_bands},
                                             .data = std::move(chunk)}};
        const auto outputs = runtime.run(tracker, inputs);
        if (!outputs) {
            return std::unexpected(ml_error(outputs.error()));
        }
        const ml::Output* logits[2] = {nullptr, nullptr};
        const char* names[2] = {"beat", "downbeat"};
        const char* aliases[2] = {"beat_logits", "downbeat_logits"};
        for (std::size_t k = 0; k < 2; ++k) {
            // These pointers lead into `outputs`, which lives until the end of this pass, after
            // the logits have been stitched in.
            logits[k] = find_output(*outputs, names[k], aliases[k]);
            if (logits[k] == nullptr) {
                return std::unexpected(no_output(tracker.name, names[k]));
            }
            // Counts values rather than comparing shapes, so both [1, frames] and [frames] are
            // accepted. The count must equal the chunk's, since the logits are placed by their
            // position in it.
            if (logits[k]->data.size() != frames) {
                return std::unexpected(shape_error(tracker.name, names[k], logits[k]->shape,
                                                   "one logit per frame of the chunk"));
            }
        }
        // The order of the chunks matters, because a frame keeps the logit of the first chunk that
        // fills it. With starts 1482 and 1506, frames 1512 to 2975 lie inside both borders and
        // stay with the earlier chunk.
        stitched.add(start, logits[0]->data, logits[1]->data);
        progress(++done, total);
    }
    return stitched;
}

} // namespace tavelark::meter
