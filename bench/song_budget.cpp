// Prints the bytes of data a song file holds and the CPU-seconds its
// decoding may take, for a track of the given rate and channels: the
// allowance bench/song_budget.sh sets beside what decoding took.
//
//   song_budget_bench FILE RATE CHANNELS
#include "audio/decode.hpp"
#include "audio/file_input.hpp"
#include "audio/song_worker.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>

int main(int argc, char** argv) {
    using namespace tavelark::audio;
    if (argc != 4) {
        fmt::print(stderr, "usage: song_budget_bench FILE RATE CHANNELS\n");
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
    const auto cap_samples =
        static_cast<std::uint64_t>(std::llround(decode_cap_s * static_cast<double>(rate))) *
        channels;
    fmt::print("held {} budget_s {}\n", held, song_decode_cpu_limit_s(held, cap_samples));
    return 0;
}
