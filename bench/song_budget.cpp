// Prints the bytes of data a song file holds and the CPU-seconds its
// decoding may take once it has yielded SECONDS of a track of the given
// rate and channels (the decoding cap at most): the allowance
// bench/song_budget.sh sets beside what decoding took.
//
//   song_budget_bench FILE RATE CHANNELS SECONDS
#include "audio/decode.hpp"
#include "audio/file_input.hpp"
#include "audio/song_worker.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

int main(int argc, char** argv) {
    using namespace tavelark::audio;
    if (argc != 5) {
        fmt::print(stderr, "usage: song_budget_bench FILE RATE CHANNELS SECONDS\n");
        return 2;
    }
    const int file = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (file < 0 || ::fstat(file, &info) != 0) {
        fmt::print(stderr, "cannot open {}\n", argv[1]);
        return 1;
    }
    const auto held = held_bytes(file, static_cast<std::uint64_t>(info.st_size),
                                 static_cast<std::uint64_t>(info.st_blocks));
    ::close(file);
    const std::uint64_t rate = std::strtoull(argv[2], nullptr, 10);
    const std::uint64_t channels = std::strtoull(argv[3], nullptr, 10);
    const double seconds = std::min(std::strtod(argv[4], nullptr), decode_cap_s);
    const auto samples =
        static_cast<std::uint64_t>(std::llround(seconds * static_cast<double>(rate))) * channels;
    fmt::print("held {} budget_s {}\n", held,
               song_decode_cpu_limit_s(song_decode_counted_samples(samples, held)));
    return 0;
}
