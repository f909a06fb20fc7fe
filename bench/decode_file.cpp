// Decodes each song given on the command line with decode_file, as the game's
// tools do, and prints its length: the program that bench/decode.sh times
// side by side with `ffmpeg -i FILE -f null -`.
#include "audio/decode.hpp"

#include <fmt/format.h>

int main(int argc, char** argv) {
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        auto audio = tavelark::audio::decode_file(argv[i]);
        if (!audio) {
            fmt::print(stderr, "{}\n", audio.error().message());
            status = 1;
            continue;
        }
        fmt::print("{}: {} samples at {} Hz\n", argv[i], audio->samples.size(), audio->sample_rate);
    }
    return status;
}
