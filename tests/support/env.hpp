#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace tavelark::test {

/// Sets (or with nothing, removes) one environment variable for the life of
/// the object and restores the earlier value after.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str()); old != nullptr) {
            old_ = old;
        }
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

#ifdef TAVELARK_TEST_BIN_DIR
/// The folder of the separator stand-in (its program is named "demucs").
inline std::string standin_dir() {
    return std::string(TAVELARK_TEST_BIN_DIR) + "/standin";
}

/// The search path with the stand-in's folder first.
inline std::string path_with_standin() {
    const char* path = std::getenv("PATH");
    return standin_dir() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}
#endif

} // namespace tavelark::test
