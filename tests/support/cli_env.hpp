#pragma once

// Running the program in-process against a world the test chooses: its own
// data folder (or none) and the model store in it, a fixed wall clock and
// the steady clock with the thread's sleep, its own environment variables
// and process id, with both streams captured.

#include "cli/env.hpp"
#include "cli/run.hpp"
#include "ml/store.hpp"
#include "support/clock.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tavelark::test {

struct World {
    /// The game's data folder; none: as without a home folder.
    std::optional<std::filesystem::path> data_dir;
    /// What the clock says, in milliseconds since the Unix epoch.
    std::int64_t now_ms = 1'740'800'000'000;
    /// The environment variables that are set.
    std::map<std::string, std::string, std::less<>> vars;
    std::int64_t pid = 4242;
    /// The registered models and the download's client options.
    ml::ModelContext models = ml::production_context();
    /// The monotonic clock and its pause; empty: the steady clock and the
    /// thread's sleep.
    core::MonotonicClock monotonic{};
    core::Sleep sleep{};
};

/// A monotonic clock that only its pause moves: a wait of any length
/// costs nothing, and `now` tells how long the program paused.
struct StillClock {
    std::chrono::nanoseconds now{0};

    [[nodiscard]] core::MonotonicClock clock() {
        return [this] { return now; };
    }
    [[nodiscard]] core::Sleep sleep() {
        return [this](std::chrono::nanoseconds how_long) { now += how_long; };
    }
};

struct CliOutcome {
    int status = -1;
    std::string out;
    std::string err;
};

/// The game's data folder under the home folder `home`, where the program
/// looks for it.
inline std::filesystem::path data_dir_under(const std::filesystem::path& home) {
    return home / "Library/Application Support/tavelark";
}

/// Runs the program with `args` (without the program name) in `world`.
inline CliOutcome run_in_process(const std::vector<std::string>& args, const World& world = {}) {
    std::vector<std::string> all{"tavelark-cli"};
    all.insert(all.end(), args.begin(), args.end());
    std::ostringstream out;
    std::ostringstream err;
    const cli::Env env{
        .out = out,
        .err = err,
        .data_dir = world.data_dir,
        .now_ms = [&world] { return world.now_ms; },
        .lookup = [&world](std::string_view name) -> std::optional<std::string> {
            const auto found = world.vars.find(name);
            if (found == world.vars.end()) {
                return std::nullopt;
            }
            return found->second;
        },
        .pid = world.pid,
        .models = world.models,
        .model_store = ml::ModelStore::default_location(world.data_dir),
        .monotonic = world.monotonic ? world.monotonic : test::steady_clock(),
        .sleep = world.sleep ? world.sleep : test::thread_sleep(),
    };
    const int status = cli::run(all, env);
    return {status, out.str(), err.str()};
}

} // namespace tavelark::test
