#pragma once

#include <filesystem>
#include <string>

namespace tavelark::test {

/// A fresh folder under the system temporary folder, removed with its
/// contents when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::filesystem::path operator/(const std::string& name) const {
        return path_ / name;
    }

private:
    std::filesystem::path path_;
};

/// Writes `bytes` to `path`, creating parent folders; fails the test on error.
void write_file(const std::filesystem::path& path, const std::string& bytes);

/// Reads a whole file; fails the test on error.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

/// A file's length and a hash of its bytes, "<n> bytes, hash <h>", read a
/// piece at a time: compares files too large to hold whole, or whose
/// bytes would make an unreadable diff. Fails the test when unreadable.
[[nodiscard]] std::string file_digest(const std::filesystem::path& path);

/// What a comparison of folders holds of a file: its bytes up to 1 MiB,
/// its digest past that. A store grown to its limit, held whole for each
/// look at the folder, costs more than the work the test watches.
[[nodiscard]] std::string contents_or_digest(const std::filesystem::path& path);

} // namespace tavelark::test
