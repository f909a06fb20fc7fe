/*
 * Reads the two side files SQLite may leave beside a database, the write-ahead log and the
 * rollback journal, straight from their bytes. Each parser first proves the header sound, then
 * walks the records in file order and stops where one fails its checks. The result is an Overlay
 * that holds no page content: a page size, a database size in pages, and pairs of page number and
 * byte offset of that page's image in the side file. Two stat helpers tell whether a file has
 * changed between two looks at it.
 */
#include "core/sqlite/log.hpp"

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavelark::core::sqlite {

// A link is followed to its target, and a stat that fails for whatever reason gives the same empty
// result as a missing file.
std::optional<struct stat> regular_file(const std::string& name) {
    struct stat info {};
    if (::stat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return info;
}

// Two absent files count as equal, an absent and a present one as different. Device and inode
// reveal a file replaced by another of the same size and time.
bool same_file_state(const std::optional<struct stat>& a, const std::optional<struct stat>& b) {
    if (!a || !b) {
        return !a && !b;
    }
    return a->st_ino == b->st_ino && a->st_dev == b->st_dev && a->st_size == b->st_size &&
           a->st_mtim.tv_sec == b->st_mtim.tv_sec && a->st_mtim.tv_nsec == b->st_mtim.tv_nsec;
}

namespace {

// The caller must have at + 4 bytes in hand. Going through unsigned char keeps bytes above 0x7f
// from being sign-extended into the higher bits. Bytes 00 00 10 00 read as 4096 big-endian,
// 1048576 otherwise.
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
        // The second sum takes in the first one just updated, so the order matters: from zero, the
        // words 1, 2, 3, 4 give (1, 3), then (7, 14). Overflow wraps, as the format expects.
        s0 += word_at(bytes, i, big_endian) + s1;
        s1 += word_at(bytes, i + 4, big_endian) + s0;
    }
}

// Exactly `size` bytes at `offset`, or false.
bool read_exactly(const FileDescriptor& file, std::string& buffer, std::size_t size,
                  std::int64_t offset) {
    buffer.resize(size);
    if (offset < 0) {
        return false;
    }
    const auto read =
        file.read_at(static_cast<std::uint64_t>(offset),
                     std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()));
    // A short read is a failure too, which is how a truncated record ends a walk; the buffer then
    // still has its full size and must not be used.
    return read && *read == size;
}

bool valid_page_size(std::uint32_t size) {
    // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, while 1000 & 999 is
    // 992.
    return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
}

} // namespace

// An empty result means no committed frame to apply; an error means the log is intact but not
// replayable.
std::expected<std::optional<Overlay>, Error> log_frames(const FileDescriptor& fd) {
    constexpr std::size_t header = 32;
    constexpr std::size_t frame_header = 24;
    // The one version of the log's format SQLite writes and reads.
    constexpr std::uint32_t log_version = 3007000;
    std::string head;
    // SQLite reads a log no longer than its header as an empty one, whatever
    // the header says.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || info.st_size <= static_cast<off_t>(header) ||
        !read_exactly(fd, head, header, 0)) {
        return std::nullopt;
    }
    const std::uint32_t magic = word_at(head, 0, true);
    if ((magic & ~1U) != 0x377f0682U) {
        return std::nullopt;
    }
    // The low bit picks the word order for the checksum only; header and frame fields are read
    // big-endian either way.
    const bool big_endian = (magic & 1U) != 0;
    Overlay log;
    log.page_size = word_at(head, 8, true);
    if (!valid_page_size(log.page_size)) {
        return std::nullopt;
    }
    std::uint32_t s0 = 0;
    std::uint32_t s1 = 0;
    log_checksum(std::string_view(head).substr(0, 24), big_endian, s0, s1);
    // Tested before the version, so that a damaged header reads as no log and never as an
    // unsupported one.
    if (s0 != word_at(head, 24, true) || s1 != word_at(head, 28, true)) {
        return std::nullopt;
    }
    // A sound header of another version is no log SQLite may replay: it
    // refuses the database rather than read it without the log.
    if (word_at(head, 4, true) != log_version) {
        return std::unexpected(Error{SQLITE_CANTOPEN, sqlite3_errstr(SQLITE_CANTOPEN)});
    }
    std::size_t committed = 0;
    std::string frame;
    // With 4096-byte pages, frames start at 32, 4152 and so on, and their page images at 56 and
    // 4176.
    for (std::int64_t at = header;; at += static_cast<std::int64_t>(frame_header + log.page_size)) {
        if (!read_exactly(fd, frame, frame_header + log.page_size, at)) {
            break;
        }
        const std::uint32_t page = word_at(frame, 0, true);
        const std::uint32_t commit = word_at(frame, 4, true);
        // Both salts must match the header's: frames left from before the log was restarted carry
        // older ones.
        if (page == 0 || word_at(frame, 8, true) != word_at(head, 16, true) ||
            word_at(frame, 12, true) != word_at(head, 20, true)) {
            break;
        }
        const std::string_view bytes = frame;
        // The sums run on from the header through every frame, so a frame is valid only if all
        // before it are.
        log_checksum(bytes.substr(0, 8), big_endian, s0, s1);
        log_checksum(bytes.substr(frame_header), big_endian, s0, s1);
        if (s0 != word_at(frame, 16, true) || s1 != word_at(frame, 20, true)) {
            break;
        }
        log.frames.emplace_back(page, at + static_cast<std::int64_t>(frame_header));
        if (commit != 0) {
            committed = log.frames.size();
            log.pages = commit;
        }
    }
    if (committed == 0) {
        return std::nullopt;
    }
    // Frames after the last commit belong to an unfinished transaction. With five valid frames and
    // commits at the second and fourth, four remain. A page may recur, the later frame being the
    // newer.
    log.frames.resize(committed);
    return log;
}

// A sound header without a usable record gives an Overlay with no frames, not an empty result.
std::optional<Overlay> journal_pages(const FileDescriptor& fd) {
    constexpr std::array<unsigned char, 8> magic = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return std::nullopt;
    }
    const std::int64_t size = info.st_size;
    std::string head;
    if (!read_exactly(fd, head, 28, 0) ||
        !std::equal(magic.begin(), magic.end(),
                    reinterpret_cast<const unsigned char*>(head.data()))) {
        return std::nullopt;
    }
    const std::uint32_t sector = word_at(head, 20, true);
    Overlay journal;
    journal.page_size = word_at(head, 24, true);
    journal.pages = word_at(head, 16, true);
    // The sector size must be proved here: it is the step past each header and the divisor when
    // rounding up below.
    if (!valid_page_size(journal.page_size) || sector < 512 || sector > 65536 ||
        (sector & (sector - 1)) != 0) {
        return std::nullopt;
    }
    const std::int64_t record = 8 + static_cast<std::int64_t>(journal.page_size);
    std::string bytes;
    // Segment by segment: each begins with a header of the same magic
    // number on a sector boundary and counts its own records.
    for (std::int64_t at = 0; at + 28 <= size;) {
        if (!read_exactly(fd, head, 28, at) ||
            !std::equal(magic.begin(), magic.end(),
                        reinterpret_cast<const unsigned char*>(head.data()))) {
            break;
        }
        std::int64_t count = word_at(head, 8, true);
        const std::uint32_t nonce = word_at(head, 12, true);
        at += sector;
        // A count never synced reads as every whole record the file holds;
        // a zero count is a segment whose records were never committed to.
        if (count == 0xffffffff) {
            count = (size - at) / record;
        }
        if (count == 0) {
            break;
        }
        for (std::int64_t k = 0; k < count; ++k, at += record) {
            if (!read_exactly(fd, bytes, static_cast<std::size_t>(record), at)) {
                // A torn or mismatched record ends the whole walk, later segments included; what
                // was gathered before it is kept.
                return journal;
            }
            const std::uint32_t page = word_at(bytes, 0, true);
            std::uint32_t sum = nonce;
            // Samples every 200th byte down from the page's end: 824, 624, 424, 224 and 24 for
            // 1024-byte pages. The index is signed so that it can fall below zero and end the
            // loop.
            for (auto i = static_cast<std::int64_t>(journal.page_size) - 200; i > 0; i -= 200) {
                sum += static_cast<unsigned char>(bytes[4 + static_cast<std::size_t>(i)]);
            }
            if (sum != word_at(bytes, 4 + journal.page_size, true)) {
                return journal;
            }
            // Pages beyond the database's size at the start of the transaction are passed over
            // without ending the walk. The offset skips the 4-byte page number.
            if (page != 0 && page <= journal.pages) {
                journal.frames.emplace_back(page, at + 4);
            }
        }
        // With 512-byte sectors, two records of 1032 bytes after the first header end at 2576, so
        // the next header is sought at 3072.
        at = (at + sector - 1) / sector * sector;
    }
    return journal;
}

} // namespace tavelark::core::sqlite
