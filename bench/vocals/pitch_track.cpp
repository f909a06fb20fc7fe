// Decodes each vocal stem given on the command line and computes its pitch
// track with the settings of the vocals command: the program that
// bench/vocals/compare.sh times side by side with `aubio pitch -m yin`.
#include "audio/decode.hpp"
#include "audio/singing.hpp"

#include <fmt/format.h>

int main(int argc, char** argv) {
    const tavelark::audio::SingingSettings settings;
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        auto stem = tavelark::audio::decode_file(argv[i]);
        if (!stem) {
            fmt::print(stderr, "{}\n", stem.error().message());
            status = 1;
            continue;
        }
        const auto frames =
            tavelark::audio::track_pitch(stem->samples, stem->sample_rate, settings);
        std::size_t voiced = 0;
        for (const auto& frame : frames) {
            voiced += frame.midi ? 1 : 0;
        }
        const auto phrases = tavelark::audio::notes_from_frames(frames, settings);
        fmt::print("{}: {} frames, {} voiced, {} phrases\n", argv[i], frames.size(), voiced,
                   phrases.size());
    }
    return status;
}
