// Downloads one model through `ModelStore::install`, for the comparison
// with curl and OpenSSL in bench/download/compare.sh:
//
//   install_file_bench URL SIZE SHA256 TRUST_FILE STORE_ROOT

#include "ml/store.hpp"

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: install_file_bench URL SIZE SHA256 TRUST_FILE STORE_ROOT\n";
        return 2;
    }
    const tavelark::ml::ModelSpec spec{
        .name = "bench",
        .url = argv[1],
        .sha256 = argv[3],
        .license = "none",
        .description = "benchmark body",
        .size = std::stoull(argv[2]),
    };
    tavelark::ml::HttpsOptions https;
    https.trust_file = argv[4];
    https.use_environment_proxy = false;
    // The download's stall timer runs on the process's monotonic clock.
    https.monotonic = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    };
    const tavelark::ml::ModelStore store{argv[5]};
    const std::atomic<bool> cancel{false};
    const auto installed = store.install(
        spec, https, [](tavelark::ml::Progress) {}, cancel);
    if (!installed) {
        std::cerr << installed.error().message() << '\n';
        return 1;
    }
    std::cout << installed->string() << '\n';
    return 0;
}
