#pragma once

#include <gtest/gtest.h>

#include <filesystem>

namespace tavelark::test {

/// Makes `folder` the working folder for the life of the object and goes
/// back after: for names that mean something only relative to it.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::filesystem::path& folder)
        : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~ScopedCwd() {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
        EXPECT_FALSE(ec) << "cannot go back to " << old_;
    }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    std::filesystem::path old_;
};

} // namespace tavelark::test
