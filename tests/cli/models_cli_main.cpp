// The program with one stand-in model in its registry, for the tests that
// need a real process (exit status, the two streams) and a download from
// the local test server:
//
//   models_cli NAME SIZE SHA256 LICENSE URL TRUST_FILE ARGS...
//
// The record takes the place of `basic-pitch`; the client trusts only
// TRUST_FILE and uses no proxy. Everything else is as in the program.

#include "cli/run.hpp"
#include "core/home.hpp"
#include "core/interrupt.hpp"
#include "ml/model_context.hpp"
#include "ml/store.hpp"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    constexpr int record_args = 6;
    if (argc < 1 + record_args) {
        std::cerr << "usage: models_cli NAME SIZE SHA256 LICENSE URL TRUST_FILE ARGS...\n";
        return 64;
    }
    std::signal(SIGPIPE, SIG_IGN);
    (void)tavelark::core::end_runs_on_interrupt();
    tavelark::ml::ModelContext models = tavelark::ml::production_context();
    models.registry.basic_pitch = tavelark::ml::ModelSpec{
        .name = argv[1],
        .url = argv[5],
        .sha256 = argv[3],
        .license = argv[4],
        .description = "stand-in model",
        .size = std::stoull(argv[2]),
    };
    models.https.trust_file = argv[6];
    models.https.use_environment_proxy = false;
    const std::optional<std::filesystem::path> data_dir = tavelark::core::data_dir();
    const tavelark::cli::Env env{
        .out = std::cout,
        .err = std::cerr,
        .data_dir = data_dir,
        .now_ms =
            [] {
                const auto since = std::chrono::system_clock::now().time_since_epoch();
                return static_cast<std::int64_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
            },
        .lookup = [](std::string_view name) -> std::optional<std::string> {
            const char* value = std::getenv(std::string(name).c_str());
            if (value == nullptr) {
                return std::nullopt;
            }
            return std::string(value);
        },
        .pid = static_cast<std::int64_t>(::getpid()),
        .models = std::move(models),
        .model_store = tavelark::ml::ModelStore::default_location(data_dir),
        .monotonic =
            [] {
                return std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch());
            },
        .sleep = [](std::chrono::nanoseconds how_long) { std::this_thread::sleep_for(how_long); },
    };
    std::vector<std::string> args{argv[0]};
    args.insert(args.end(), argv + 1 + record_args, argv + argc);
    return tavelark::cli::run(args, env);
}
