// The program with the build's stand-in beat trackers in its registry, for
// the tests that watch a whole process run a model:
//
//   standin_cli ARGS...
//
// `beat-this-mel` and `beat-this` are registered as the stand-ins
// "mel.onnx" and "tracker.onnx" with their own sizes and digests; the test
// installs the same files in the store. TAVELARK_TEST_LOCK_BOUNDS, when
// set, puts shorter bounds on the hub lock's commands (core/lock_bounds.hpp):
// "<run wait ms> <deadline s> <own wait s> <empty wait s> <turn wait s>",
// so that a test that waits for one waits seconds. Everything else is as in
// the program. Never installed.

#include "cli/run.hpp"
#include "core/home.hpp"
#include "core/interrupt.hpp"
#include "core/lock_bounds.hpp"
#include "core/sha256.hpp"
#include "ml/model_context.hpp"
#include "ml/store.hpp"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// The stand-in `file` registered as `name`; none when it cannot be read.
std::optional<tavelark::ml::ModelSpec> standin(std::string name, const char* file) {
    const auto path = std::filesystem::path(TAVELARK_TEST_BIN_DIR) / "standin" / "models" / file;
    const auto digest = tavelark::core::sha256_file(path, tavelark::ml::model_size_limit);
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (!digest || ec) {
        std::cerr << "standin_cli: cannot read " << path.string() << '\n';
        return std::nullopt;
    }
    return tavelark::ml::ModelSpec{
        .name = std::move(name),
        .url = "https://127.0.0.1:1/none",
        .sha256 = *digest,
        .license = "MIT",
        .description = "a stand-in made by the build",
        .size = static_cast<std::uint64_t>(size),
    };
}

// The bounds TAVELARK_TEST_LOCK_BOUNDS asks for; false when it is set but
// does not read as five numbers.
bool set_test_lock_bounds() {
    const char* text = std::getenv("TAVELARK_TEST_LOCK_BOUNDS");
    if (text == nullptr) {
        return true;
    }
    std::istringstream in(text);
    long long run_wait_ms = 0;
    long long deadline_s = 0;
    long long own_s = 0;
    long long empty_s = 0;
    long long turn_s = 0;
    if (!(in >> run_wait_ms >> deadline_s >> own_s >> empty_s >> turn_s)) {
        std::cerr << "standin_cli: TAVELARK_TEST_LOCK_BOUNDS is not five numbers\n";
        return false;
    }
    tavelark::core::set_lock_bounds({
        .run_wait = std::chrono::milliseconds(run_wait_ms),
        .deadline = std::chrono::seconds(deadline_s),
        .own_wait = std::chrono::seconds(own_s),
        .empty_wait = std::chrono::seconds(empty_s),
        .turn_wait = std::chrono::seconds(turn_s),
    });
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (!set_test_lock_bounds()) {
        return 64;
    }
    // As the program does, before any other thread starts: an interrupt
    // stops the run's children and releases what it holds.
    (void)tavelark::core::end_runs_on_interrupt();
    tavelark::ml::ModelContext models = tavelark::ml::production_context();
    auto mel = standin("beat-this-mel", "mel.onnx");
    auto tracker = standin("beat-this", "tracker.onnx");
    if (!mel || !tracker) {
        return 64;
    }
    models.registry.beat_this_mel = std::move(*mel);
    models.registry.beat_this = std::move(*tracker);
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
    std::vector<std::string> args(argv, argv + argc);
    return tavelark::cli::run(args, env);
}
