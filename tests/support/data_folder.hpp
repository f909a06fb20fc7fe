#pragma once

// Holding a data folder in a test as a command holds it, for the calls that
// rewrite its career files only under the held lock.

#include "core/data_folder_lock.hpp"
#include "support/clock.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

namespace tavelark::test {

/// The data folder `data` held (made when missing), at once; throws when
/// another holder has it or it cannot be made.
inline core::DataFolderLock hold_data_folder(const std::filesystem::path& data) {
    auto held = core::lock_data_folder(data, std::chrono::milliseconds(0), steady_clock(),
                                       thread_sleep(), ::getpid());
    if (!held) {
        throw std::runtime_error(held.error().message());
    }
    return std::move(*held);
}

} // namespace tavelark::test
