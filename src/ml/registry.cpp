#include "ml/registry.hpp"

#include <algorithm>

namespace tavelark::ml {

std::array<const ModelSpec*, 5> Registry::all() const {
    return {&wav2vec2_base_960h, &beat_this_mel, &beat_this_small, &beat_this, &basic_pitch};
}

const ModelSpec* Registry::spec(std::string_view name) const {
    const auto records = all();
    const auto found = std::ranges::find_if(
        records, [name](const ModelSpec* record) { return record->name == name; });
    return found == records.end() ? nullptr : *found;
}

const Registry& production_registry() {
    // The sizes and digests pin the exact files the trackers, the
    // transcriber and the aligner were written against; a download that
    // differs in one byte is refused, and so is a file placed by hand.
    //
    // Only the `basic-pitch` address is known to serve those bytes (a fixed
    // commit of the published repository). The addresses of
    // `wav2vec2-base-960h`, `beat-this-mel`, `beat-this-small` and
    // `beat-this` have not been confirmed: they may serve nothing or other
    // bytes, which the digest check then refuses. Such a model is installed
    // by hand: the exact file at `<store>/<name>/model.onnx`, then
    // `models verify <name>`.
    static const Registry registry{
        .wav2vec2_base_960h =
            {
                .name = "wav2vec2-base-960h",
                .url = "https://huggingface.co/onnx-community/wav2vec2-base-960h/resolve/main/"
                       "onnx/model.onnx",
                .sha256 = "e46614273f03ff4b87923a965e417fa72004825522cb007c9c25633b8475490d",
                .license = "Apache-2.0",
                .description = "English CTC acoustic model for word-level lyric alignment",
                .size = 377887594,
            },
        .beat_this_mel =
            {
                .name = "beat-this-mel",
                .url = "https://huggingface.co/tavelark/beat-this-onnx/resolve/main/mel.onnx",
                .sha256 = "fdd59e65c515331308e4c8841edf99972deca646bdf6197744c2a5b7755e3de9",
                .license = "MIT",
                .description = "log-mel front end shared by the Beat This! beat trackers",
                .size = 270742,
            },
        .beat_this_small =
            {
                .name = "beat-this-small",
                .url = "https://huggingface.co/tavelark/beat-this-onnx/resolve/main/small1.onnx",
                .sha256 = "a5f8d39d989f31859454ba27afe61c5317ca95e4d9373e6853e5361b8937172f",
                .license = "MIT",
                .description = "Beat This! beat + downbeat tracker, small model (small1)",
                .size = 10555592,
            },
        .beat_this =
            {
                .name = "beat-this",
                .url = "https://huggingface.co/tavelark/beat-this-onnx/resolve/main/final0.onnx",
                .sha256 = "5f810debe53459b559127fb55bbad40035bb47cc567b20e501670f968c770f02",
                .license = "MIT",
                .description = "Beat This! beat + downbeat tracker, main model (final0)",
                .size = 83162650,
            },
        .basic_pitch =
            {
                .name = "basic-pitch",
                .url = "https://raw.githubusercontent.com/spotify/basic-pitch/"
                       "f9984b93e699f653032ac74549940e54639012a3/basic_pitch/saved_models/"
                       "icassp_2022/nmp.onnx",
                .sha256 = "2c3c1d144bfa61ad236e92e169c13535c880469a12a047d4e73451f2c059a0ec",
                .license = "Apache-2.0",
                .description = "Basic Pitch polyphonic note transcription (which notes were "
                               "struck together)",
                .size = 230444,
            },
    };
    return registry;
}

} // namespace tavelark::ml
