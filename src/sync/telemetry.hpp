#pragma once

// Which of the other device's telemetry sessions to copy into this device's
// store. The plan reads no database: the caller lists both stores.

#include <cstdint>
#include <string>
#include <vector>

namespace tavelark::sync::telemetry {

/// One stored session as the plan sees it.
struct Summary {
    std::string uid;
    bool complete = false;
    std::uint64_t events = 0;
};

/// One session to copy from the other device.
struct Action {
    std::string uid;
    bool replace = false; ///< replaces this device's session; else inserts a new one

    friend bool operator==(const Action&, const Action&) = default;
};

/// The copies that leave this device with the better version of every
/// session: a complete one over an incomplete one, then the one with more
/// events. Sessions this device lacks are inserted. Actions come in the
/// order of `remote`; of a uid listed twice in `local` the later counts.
[[nodiscard]] std::vector<Action> plan(const std::vector<Summary>& local,
                                       const std::vector<Summary>& remote);

} // namespace tavelark::sync::telemetry
