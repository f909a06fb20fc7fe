#pragma once

// What a run made and would leave half-done when it is interrupted: the
// temporaries of its outputs, a model download's ".part" file, a scratch
// folder. Each is recorded here while it exists; on SIGINT, SIGTERM or SIGHUP
// the process removes every recorded entry and ends with 128 plus the
// signal's number.
//
// The signals are blocked in every thread and taken by one thread of their
// own (sigwait), not by a handler: a handler may only call async-signal-safe
// functions, and removing a folder with its content is not one. That thread
// holds the record's lock while it removes, so an entry is either not yet
// made, or made and recorded, when it looks; it never lets the lock go
// again, and a thread that records or drops an entry afterwards waits until
// the process has ended. Without `end_runs_on_interrupt` (the in-process
// tests) the record is kept but nothing ever acts on it.

#include <filesystem>
#include <mutex>
#include <utility>

namespace tavelark::core {

/// What an interrupt does with a recorded entry.
enum class Leftover : unsigned char {
    File,   ///< unlinked; a link there is removed itself, never followed
    Folder, ///< removed with its content (a private scratch folder)
};

/// The lock over the record, held while an entry is made and recorded.
[[nodiscard]] std::unique_lock<std::mutex> hold_leftovers();

/// Records `path` as an entry of kind `kind` that an interrupt removes; the
/// caller holds `hold_leftovers()`.
void record_leftover(const std::unique_lock<std::mutex>& held, const std::filesystem::path& path,
                     Leftover kind);

/// Runs `make` (which creates the entry at `path` and returns an expected
/// result) and records the entry when it was made, both under the record's
/// lock: an interrupt never falls between the two.
template <typename Make>
auto make_leftover(const std::filesystem::path& path, Leftover kind, Make&& make) {
    const auto held = hold_leftovers();
    auto made = std::forward<Make>(make)();
    if (made) {
        record_leftover(held, path, kind);
    }
    return made;
}

/// The entry at `path` is no longer the run's to remove (renamed into place,
/// or removed by its owner): dropped from the record.
void forget_leftover(const std::filesystem::path& path);

/// Removes the entry at `path` as an interrupt would, then drops it from the
/// record, under the record's lock: a folder never stays half-removed.
void remove_leftover(const std::filesystem::path& path, Leftover kind);

/// For `main`, before any other thread starts: blocks SIGINT, SIGTERM and
/// SIGHUP in this thread (and so in every thread and child started later)
/// and starts the thread that takes them, removes the recorded entries and
/// ends the process with 128 plus the signal's number. Children are
/// started with no signal blocked (`run_captured`). False when the thread
/// could not start; the signals then keep their default action.
bool end_runs_on_interrupt() noexcept;

} // namespace tavelark::core
