// Merges one device's pulled files into a data folder, as the sync command
// does for each device: for the tests that kill the merge at chosen points.
//
//     merge_device_driver <data> <settings file> <pulled folder> [--dry-run]

#include "core/data_folder_lock.hpp"
#include "sync/device_merge.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 4 && !(argc == 5 && std::string_view(argv[4]) == "--dry-run")) {
        std::fputs("usage: merge_device_driver <data> <settings> <remote> [--dry-run]\n", stderr);
        return 2;
    }
    // Held as the sync holds it; the tests run one driver at a time.
    const auto held = tavelark::core::lock_data_folder(
        argv[1], std::chrono::milliseconds(0),
        [] {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now().time_since_epoch());
        },
        [](std::chrono::nanoseconds how_long) { std::this_thread::sleep_for(how_long); },
        ::getpid());
    if (!held) {
        std::fprintf(stderr, "%s\n", held.error().message().c_str());
        return 1;
    }
    const auto report = tavelark::sync::merge_device(*held, argv[2], argv[3], argc == 5);
    if (!report) {
        std::fprintf(stderr, "%s\n", report.error().message().c_str());
        return 1;
    }
    for (const auto& line : *report) {
        std::printf("%s\n", line.c_str());
    }
    return 0;
}
