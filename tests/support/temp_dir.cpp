/*
 * Gives a test a scratch folder and the means to fill it, read it back and compare its files. A
 * file that cannot be opened for reading adds a nonfatal test failure and yields an empty string,
 * so the caller carries on. Removing the folder is done as far as possible, and errors there are
 * not reported.
 */
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavelark::test {

TempDir::TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tavelark-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own buffer, and
    // `pattern` holds the real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot create a temporary folder";
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory follows links, so without the second check a link would have the rights of
        // its target changed, even outside this folder. The rights are added before the increment,
        // which is the step that opens the folder.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    // The iterator does not visit the top folder itself, and its entries can only be removed when
    // it is writable.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
    }
    std::ofstream f(path, std::ios::binary);
    f << bytes;
    if (!f) {
        ADD_FAILURE() << "cannot write " << path;
    }
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    // One allocation where the size is known: a string grown by doubling
    // costs a large file's bytes several times over in fresh memory.
    std::string bytes;
    std::error_code ec;
    if (const std::uintmax_t size = std::filesystem::file_size(path, ec); !ec) {
        bytes.reserve(static_cast<std::size_t>(size));
    }
    std::array<char, 1 << 16> piece{};
    // The last piece is usually short, which makes read fail although bytes arrived; gcount keeps
    // that piece from being lost. The next read gets nothing and ends the loop.
    while (f.read(piece.data(), piece.size()) || f.gcount() > 0) {
        bytes.append(piece.data(), static_cast<std::size_t>(f.gcount()));
    }
    if (f.bad()) {
        ADD_FAILURE() << "cannot read " << path;
    }
    return bytes;
}

std::string file_digest(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    std::vector<char> piece(std::size_t{1} << 20);
    std::uintmax_t length = 0;
    std::size_t hash = 0;
    while (f.read(piece.data(), static_cast<std::streamsize>(piece.size())) || f.gcount() > 0) {
        const auto got = static_cast<std::size_t>(f.gcount());
        length += got;
        // Folding in each piece makes the result depend on the order and size of the pieces, so
        // digests compare only between runs with the same piece size and the same std::hash.
        hash = hash * 1099511628211U ^ std::hash<std::string_view>{}({piece.data(), got});
    }
    if (f.bad()) {
        ADD_FAILURE() << "cannot read " << path;
    }
    return fmt::format("{} bytes, hash {:x}", length, hash);
}

std::string contents_or_digest(const std::filesystem::path& path) {
    constexpr std::uintmax_t held_whole = std::uintmax_t{1} << 20;
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    // A file of exactly 1 MiB is still returned whole. If the size cannot be found, read_file is
    // chosen, and it reports a file that it cannot open.
    return !ec && size > held_whole ? file_digest(path) : read_file(path);
}

} // namespace tavelark::test
