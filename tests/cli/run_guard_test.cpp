// The program's entry never lets an exception end the process: whatever
// escapes a command is told on one line, with status 2.

#include "cli/run.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tavelark::cli {
namespace {

// Each body stands in for a command. run_guarded must hand back the status it returns, or turn
// what it throws into status 2 and one line on the stream it was given.
TEST(RunGuarded, TellsAnEscapedExceptionOnOneLineWithStatusTwo) {
    struct Case {
        std::string name;
        std::function<std::uint8_t()> body;
        std::uint8_t status;
        std::string err;
    };
    const Case cases[] = {
        {"a command's own status", [] { return std::uint8_t{3}; }, 3, ""},
        {"an allocation that failed", []() -> std::uint8_t { throw std::bad_alloc(); }, 2,
         "out of memory\n"},
        {"an array too long to allocate",
         []() -> std::uint8_t { throw std::bad_array_new_length(); }, 2, "out of memory\n"},
        {"another exception, its text escaped",
         []() -> std::uint8_t { throw std::runtime_error("lost \x1b[2J\xff"); }, 2,
         "internal error: lost \\u{1b}[2J\xef\xbf\xbd\n"},
        {"something that is no exception type", []() -> std::uint8_t { throw 7; }, 2,
         "internal error\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream err;
        EXPECT_EQ(run_guarded(c.body, err), c.status);
        EXPECT_EQ(err.str(), c.err);
    }
}

} // namespace
} // namespace tavelark::cli
