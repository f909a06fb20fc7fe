// The process: builds the command environment from the real world, once,
// and hands it to the program.

#include "cli/run.hpp"
#include "core/descriptor_output.hpp"
#include "core/home.hpp"
#include "core/interrupt.hpp"
#include "ml/model_context.hpp"
#include "ml/store.hpp"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Standard error stops flushing `out` before `out` goes, also when an
// exception leaves the program.
struct UntieStandardError {
    UntieStandardError() = default;
    UntieStandardError(const UntieStandardError&) = delete;
    UntieStandardError& operator=(const UntieStandardError&) = delete;
    ~UntieStandardError() { std::cerr.tie(nullptr); }
};

std::uint8_t run_process(int argc, char** argv) {
    // Results go through a buffer of our own over the descriptor, which
    // keeps the reason a write failed for the entry to report. A terminal
    // sees each line as it ends; messages flush the results before them.
    tavelark::core::DescriptorOutput out_buffer(STDOUT_FILENO, ::isatty(STDOUT_FILENO) == 1);
    std::ostream out(&out_buffer);
    const UntieStandardError untie;
    std::cerr.tie(&out);
    const std::optional<std::filesystem::path> data_dir = tavelark::core::data_dir();
    const tavelark::cli::Env env{
        .out = out,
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
        .models = tavelark::ml::production_context(),
        .model_store = tavelark::ml::ModelStore::default_location(data_dir),
        .monotonic =
            [] {
                return std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch());
            },
        .sleep = [](std::chrono::nanoseconds how_long) { std::this_thread::sleep_for(how_long); },
    };
    std::vector<std::string> args(argv, argv + argc);
    return tavelark::cli::run(args, env);
}

} // namespace

int main(int argc, char** argv) {
    // Writing to a closed pipe must give an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any other thread starts, so that every thread leaves Ctrl-C,
    // SIGTERM and SIGHUP to the one that removes what the run made.
    (void)tavelark::core::end_runs_on_interrupt();
    // An exception never ends the process with an abort: an allocation
    // that fails on a damaged input is told as such, with status 2.
    return tavelark::cli::run_guarded([&] { return run_process(argc, argv); }, std::cerr);
}
