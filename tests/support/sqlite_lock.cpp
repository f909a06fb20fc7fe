#include "support/sqlite_lock.hpp"

namespace tavelark::test {

// -bail: a BEGIN that fails ends the tool before it prints "held".
SqliteWriteLock::SqliteWriteLock(const std::filesystem::path& database)
    : tool_("sqlite3", {"-bail", database.string()}) {
    held_ = tool_.started() && tool_.write_input("BEGIN IMMEDIATE;\n.print held\n") &&
            tool_.read_until_line("held");
}

SqliteWriteLock::~SqliteWriteLock() {
    if (!released_) {
        (void)release();
    }
}

ProcessResult SqliteWriteLock::release() {
    released_ = true;
    if (held_) {
        (void)tool_.write_input("ROLLBACK;\n");
    }
    return tool_.wait();
}

} // namespace tavelark::test
