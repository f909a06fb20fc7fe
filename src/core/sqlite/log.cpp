#include "core/sqlite/log.hpp"

#include "core/fs.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavelark::core::sqlite {

std::optional<struct stat> regular_file(const std::string& name) {
    struct stat info {};
    if (::stat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return info;
}

bool same_file_state(const std::optional<struct stat>& a, const std::optional<struct stat>& b) {
    if (!a || !b) {
        return !a && !b;
    }
    return a->st_ino == b->st_ino && a->st_dev == b->st_dev && a->st_size == b->st_size &&
           a->st_mtim.tv_sec == b->st_mtim.tv_sec && a->st_mtim.tv_nsec == b->st_mtim.tv_nsec;
}

namespace {

// The whole file, as long as it was when opened; none when it cannot be read.
// No limit but that length: the file and its log are as large as their
// writer made them, and the image holds them whole.
std::optional<std::string> whole_file(const std::string& name) {
    auto bytes = read_regular_file(name, std::numeric_limits<std::uint64_t>::max());
    if (!bytes) {
        return std::nullopt;
    }
    return std::move(*bytes);
}

std::uint32_t word_at(std::string_view bytes, std::size_t at, bool big_endian) {
    const auto b = [&](std::size_t k) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + k]));
    };
    return big_endian ? (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3)
                      : (b(3) << 24) | (b(2) << 16) | (b(1) << 8) | b(0);
}

// The checksum of the write-ahead log: words of the order its magic number
// names, summed in pairs.
void log_checksum(std::string_view bytes, bool big_endian, std::uint32_t& s0, std::uint32_t& s1) {
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        s0 += word_at(bytes, i, big_endian) + s1;
        s1 += word_at(bytes, i + 4, big_endian) + s0;
    }
}

// The database as a reader sees it: `file` with the frames of every
// transaction `log` commits laid over it, as SQLite's own recovery reads a
// log (a frame counts while its salts are the log's and the running
// checksum holds; frames after the last commit are not yet data).
std::string with_log(std::string file, std::string_view log) {
    constexpr std::size_t header = 32;
    constexpr std::size_t frame_header = 24;
    if (log.size() < header) {
        return file;
    }
    const std::uint32_t magic = word_at(log, 0, true);
    if ((magic & ~1U) != 0x377f0682U) {
        return file;
    }
    const bool big_endian = (magic & 1U) != 0;
    const std::size_t page_size = word_at(log, 8, true);
    if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) {
        return file;
    }
    std::uint32_t s0 = 0;
    std::uint32_t s1 = 0;
    log_checksum(log.substr(0, 24), big_endian, s0, s1);
    if (s0 != word_at(log, 24, true) || s1 != word_at(log, 28, true)) {
        return file;
    }
    // A page number past everything either file holds is no frame of this
    // log: it would only make the image grow.
    const std::size_t most_pages = (file.size() + log.size()) / page_size + 1;
    std::vector<std::pair<std::size_t, std::size_t>> frames; // page number, offset of the page
    std::size_t committed = 0;
    std::size_t pages_at_commit = 0;
    for (std::size_t at = header; at + frame_header + page_size <= log.size();
         at += frame_header + page_size) {
        const std::size_t page = word_at(log, at, true);
        const std::size_t commit = word_at(log, at + 4, true);
        if (page == 0 || page > most_pages || commit > most_pages ||
            word_at(log, at + 8, true) != word_at(log, 16, true) ||
            word_at(log, at + 12, true) != word_at(log, 20, true)) {
            break;
        }
        log_checksum(log.substr(at, 8), big_endian, s0, s1);
        log_checksum(log.substr(at + frame_header, page_size), big_endian, s0, s1);
        if (s0 != word_at(log, at + 16, true) || s1 != word_at(log, at + 20, true)) {
            break;
        }
        frames.emplace_back(page, at + frame_header);
        if (commit != 0) {
            committed = frames.size();
            pages_at_commit = commit;
        }
    }
    if (committed == 0) {
        return file;
    }
    for (std::size_t k = 0; k < committed; ++k) {
        const auto [page, offset] = frames[k];
        if (file.size() < page * page_size) {
            file.resize(page * page_size, '\0');
        }
        file.replace((page - 1) * page_size, page_size, log.substr(offset, page_size));
    }
    file.resize(pages_at_commit * page_size, '\0');
    return file;
}

} // namespace

std::expected<std::string, Error> image_of(const std::string& file) {
    constexpr int attempts = 3;
    const std::string log_name = file + "-wal";
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const auto file_before = regular_file(file);
        const auto log_before = regular_file(log_name);
        auto bytes = whole_file(file);
        const std::optional<std::string> log =
            log_before ? whole_file(log_name) : std::optional<std::string>(std::string{});
        if (!file_before || !bytes || !log) {
            return std::unexpected(Error{SQLITE_CANTOPEN, sqlite3_errstr(SQLITE_CANTOPEN)});
        }
        if (!same_file_state(file_before, regular_file(file)) ||
            !same_file_state(log_before, regular_file(log_name))) {
            continue;
        }
        std::string image = with_log(std::move(*bytes), *log);
        // The image is read as a file of the rollback journal: a database in
        // memory has no log of its own.
        if (image.size() >= 20) {
            image[18] = 1;
            image[19] = 1;
        }
        return image;
    }
    return std::unexpected(Error{SQLITE_BUSY, "the database kept changing while it was read"});
}

std::expected<Connection, Error> open_copy(const std::filesystem::path& path) {
    if (path.native().find('\0') != std::string::npos) {
        return std::unexpected(Error{SQLITE_MISUSE, "file name contained an unexpected NUL byte"});
    }
    auto image = image_of(path.native());
    if (!image) {
        return std::unexpected(image.error());
    }
    return Connection::open_image(*image);
}

} // namespace tavelark::core::sqlite
