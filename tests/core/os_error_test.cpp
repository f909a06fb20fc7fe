/*
 * Fixes what an OsError reports: its kind, its message and its standard error code, for errors
 * made from an errno, from a kind alone, or from a size past a limit. Callers branch on the kind,
 * show the message and hand on the code, so the first test checks the three together for each
 * case. The second test follows the path, which travels in the error but stays out of its text.
 */
#include "core/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tavelark::core {
namespace {

TEST(OsError, NamesEachKindAndWritesTheSystemTextWithItsNumber) {
    struct Case {
        std::string name;
        OsError error;
        OsError::Kind kind;
        std::string message;
        std::error_code code;
    };
    // Only some errno values have a kind of their own: ENOENT and EEXIST do, while EACCES becomes
    // System and is told apart by its code. The reverse holds too: a NUL in a name and a file that
    // is not regular share invalid_argument, so the code alone does not identify the kind. The
    // size case is one byte past its limit, 33554433 against 33554432.
    const std::vector<Case> cases = {
        {"missing file", OsError::from_errno(ENOENT), OsError::Kind::NotFound,
         "No such file or directory (os error 2)",
         std::make_error_code(std::errc::no_such_file_or_directory)},
        {"name taken", OsError::from_errno(EEXIST), OsError::Kind::Exists,
         "File exists (os error 17)", std::make_error_code(std::errc::file_exists)},
        {"no permission", OsError::from_errno(EACCES), OsError::Kind::System,
         "Permission denied (os error 13)", std::make_error_code(std::errc::permission_denied)},
        {"not UTF-8", OsError::of_kind(OsError::Kind::NotUtf8), OsError::Kind::NotUtf8,
         "stream did not contain valid UTF-8",
         std::make_error_code(std::errc::illegal_byte_sequence)},
        {"NUL in a name", OsError::of_kind(OsError::Kind::NulInPath), OsError::Kind::NulInPath,
         "file name contained an unexpected NUL byte",
         std::make_error_code(std::errc::invalid_argument)},
        {"write without progress", OsError::of_kind(OsError::Kind::WriteZero),
         OsError::Kind::WriteZero, "failed to write whole buffer",
         std::make_error_code(std::errc::io_error)},
        {"a FIFO or a device", OsError::of_kind(OsError::Kind::NotRegular),
         OsError::Kind::NotRegular, "not a regular file",
         std::make_error_code(std::errc::invalid_argument)},
        {"past a limit", OsError::too_large("big.json", 33554433, 33554432),
         OsError::Kind::TooLarge, "the file is 33554433 bytes, larger than the 33554432 byte limit",
         std::make_error_code(std::errc::file_too_large)},
        {"a link not written through", OsError::of_kind(OsError::Kind::Link), OsError::Kind::Link,
         "it is a symbolic link, which is never written through",
         std::make_error_code(std::errc::too_many_symbolic_link_levels)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.kind, c.kind);
        EXPECT_EQ(c.error.message(), c.message);
        // Equality of std::error_code compares the category as well as the number, so error_code()
        // must answer in the generic category that make_error_code uses.
        EXPECT_EQ(c.error.error_code(), c.code);
    }
}

TEST(OsError, KeepsThePathOutOfItsMessage) {
    const OsError error = OsError::from_errno(ENOENT, "songs/missing.json");
    // The path is a separate field; whoever wants it shown has to add it to the message.
    EXPECT_EQ(error.path, std::filesystem::path("songs/missing.json"));
    EXPECT_EQ(error.code, ENOENT);
    EXPECT_EQ(error.message(), "No such file or directory (os error 2)");
    // with_path sets the path on an error that had none and keeps the kind and code, so a
    // low-level failure can be given its file later.
    const OsError moved = OsError::from_errno(EACCES).with_path("elsewhere");
    EXPECT_EQ(moved.path, std::filesystem::path("elsewhere"));
    EXPECT_EQ(moved.kind, OsError::Kind::System);
    EXPECT_EQ(moved.code, EACCES);
    // A limit's numbers go along with the error.
    const OsError big = OsError::too_large("a", 10, 9).with_path("b");
    // The new path replaces the earlier one, "a", while the 10 and the 9 stay in the text.
    EXPECT_EQ(big.path, std::filesystem::path("b"));
    EXPECT_EQ(big.message(), "the file is 10 bytes, larger than the 9 byte limit");
}

} // namespace
} // namespace tavelark::core
