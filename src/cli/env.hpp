#pragma once

// What a command may know of the world outside its arguments. `main` builds
// the one of the running process; tests build their own (a temporary data
// folder, a fixed clock, an environment of their choosing). Nothing below
// `main` reads the home folder, a clock, the process id or the process
// environment itself, sleeps on its own, or works out where the model store
// lies.

#include "core/clock.hpp"
#include "ml/model_context.hpp"
#include "ml/store.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace tavelark::cli {

struct Env {
    /// Results.
    std::ostream& out;
    /// Messages.
    std::ostream& err;
    /// The game's data folder (`<home>/Library/Application Support/tavelark`),
    /// resolved once; none when there is no home folder.
    std::optional<std::filesystem::path> data_dir;
    /// The current time in milliseconds since the Unix epoch.
    std::function<std::int64_t()> now_ms;
    /// The value of an environment variable; none when it is not set.
    std::function<std::optional<std::string>(std::string_view)> lookup;
    /// This process's id, as temporary file names carry it.
    std::int64_t pid = 0;
    /// The registered models and the download's client options.
    ml::ModelContext models;
    /// The model store (`<data folder>/models`), located once; none when
    /// there is no data folder.
    std::optional<ml::ModelStore> model_store{};
    /// The monotonic clock elapsed times are measured on (the download's
    /// read time-out among them).
    core::MonotonicClock monotonic{};
    /// The pause on `monotonic` (between the data-folder lock's attempts).
    core::Sleep sleep{};
};

/// The system's temporary folder as `env` names it: the first of TMPDIR,
/// TMP, TEMP and TEMPDIR that is set, else /tmp.
[[nodiscard]] inline std::filesystem::path temporary_folder(const Env& env) {
    for (const std::string_view name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        if (auto value = env.lookup(name)) {
            return std::move(*value);
        }
    }
    return "/tmp";
}

} // namespace tavelark::cli
