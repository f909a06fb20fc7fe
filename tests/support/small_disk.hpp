#pragma once

// A folder on a small file system of its own (a tmpfs of a given size)
// while the object lives, for tests of a full disk. Mounting needs the
// right to mount: `ready()` says whether it worked, and a test skips
// without it.

#include <sys/mount.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace tavelark::test {

class SmallDisk {
public:
    SmallDisk(const std::filesystem::path& path, std::uint64_t bytes) : path_(path) {
        std::filesystem::create_directories(path_);
        const std::string options = "size=" + std::to_string(bytes);
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) {
            (void)::umount2(path_.c_str(), MNT_DETACH);
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    [[nodiscard]] bool ready() const { return mounted_; }

private:
    std::filesystem::path path_;
    bool mounted_ = false;
};

} // namespace tavelark::test
