#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

namespace tavelark::test {

/// Marks a file or folder immutable for as long as the object lives, so that renaming
/// another file over it fails while reading it still works. Needs a file
/// system with the flag and the privilege to set it; `held` tells.
class Immutable {
public:
    explicit Immutable(const std::filesystem::path& path) : path_(path) { held_ = set(true); }
    ~Immutable() {
        if (held_) {
            set(false);
        }
    }
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
    [[nodiscard]] bool held() const { return held_; }

private:
    bool set(bool on) const {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return ok;
    }

    std::filesystem::path path_;
    bool held_ = false;
};

} // namespace tavelark::test
