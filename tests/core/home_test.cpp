/*
 * Checks home_dir() and data_dir() with HOME set, empty and unset. The environment belongs to the
 * whole process, so the fixture saves HOME before each test and puts it back afterwards.
 * account_home() supplies the directory expected of the fallback from the password database.
 */
#include "core/home.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tavelark::core {
namespace {

// Restores HOME when the test ends, whatever it set.
class HomeEnv : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* home = std::getenv("HOME")) {
            // Copied into a string, because the pointer from getenv may not outlive the setenv
            // calls in the tests.
            saved_ = home;
        }
    }
    void TearDown() override {
        if (saved_) {
            ::setenv("HOME", saved_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

private:
    std::optional<std::string> saved_;
};

std::optional<std::string> account_home() {
    const passwd* entry = ::getpwuid(::getuid());
    if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == '\0') {
        return std::nullopt;
    }
    // A copy again: getpwuid may reuse its storage on a later call.
    return std::string(entry->pw_dir);
}

TEST_F(HomeEnv, UsesHomeWhenSetAndNotEmpty) {
    ::setenv("HOME", "/some/where", 1);
    EXPECT_EQ(home_dir(), std::filesystem::path("/some/where"));
    EXPECT_EQ(data_dir(),
              std::filesystem::path("/some/where/Library/Application Support/tavelark"));
}

TEST_F(HomeEnv, FallsBackToTheAccountWhenHomeIsEmptyOrUnset) {
    const auto want = account_home();
    for (const bool set_empty : {true, false}) {
        SCOPED_TRACE(set_empty ? "HOME empty" : "HOME unset");
        if (set_empty) {
            ::setenv("HOME", "", 1);
        } else {
            ::unsetenv("HOME");
        }
        const auto got = home_dir();
        // Stops the test on a mismatch, so that *got below is not read when it is empty.
        ASSERT_EQ(got.has_value(), want.has_value());
        if (want) {
            EXPECT_EQ(*got, std::filesystem::path(*want));
            EXPECT_EQ(*data_dir(), *got / "Library" / "Application Support" / "tavelark");
        } else {
            EXPECT_FALSE(data_dir().has_value());
        }
    }
}

} // namespace
} // namespace tavelark::core
