// Merges one device's pulled files into a data folder, as the sync command
// does for each device: for the tests that kill the merge at chosen points.
//
//     merge_device_driver <data> <settings file> <pulled folder> [--dry-run]

#include "sync/device_merge.hpp"

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    if (argc != 4 && !(argc == 5 && std::string_view(argv[4]) == "--dry-run")) {
        std::fputs("usage: merge_device_driver <data> <settings> <remote> [--dry-run]\n", stderr);
        return 2;
    }
    const auto report = tavelark::sync::merge_device(argv[1], argv[2], argv[3], argc == 5);
    if (!report) {
        std::fprintf(stderr, "%s\n", report.error().message().c_str());
        return 1;
    }
    for (const auto& line : *report) {
        std::printf("%s\n", line.c_str());
    }
    return 0;
}
