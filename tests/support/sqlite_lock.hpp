#pragma once

#include "support/process.hpp"

#include <filesystem>
#include <string>

namespace tavelark::test {

/// Another process holding a database's write lock: the sqlite3 command-line
/// tool, beside the test, inside `BEGIN IMMEDIATE` from construction until
/// `release` (or the end of the object). The constructor returns once the
/// tool has the lock, or has given up: it answers, no sleep is involved.
class SqliteWriteLock {
public:
    explicit SqliteWriteLock(const std::filesystem::path& database);
    ~SqliteWriteLock();
    SqliteWriteLock(const SqliteWriteLock&) = delete;
    SqliteWriteLock& operator=(const SqliteWriteLock&) = delete;

    /// Whether the tool holds the lock.
    [[nodiscard]] bool held() const { return held_; }
    /// What the tool said on standard error (why it did not take the lock).
    [[nodiscard]] const std::string& tool_errors() const { return tool_.err(); }

    /// Rolls the transaction back, closes the tool's input and waits for it.
    ProcessResult release();

private:
    PipedProcess tool_;
    bool held_ = false;
    bool released_ = false;
};

} // namespace tavelark::test
