/*
 * Judges a telemetry copy by its SQLite header and file size alone, without opening it as a
 * database. The size and the header bytes come from one open file and go to `header_fault`, which
 * returns a reason or an empty string. Each refusal becomes a `TelemetryCopy` error with the path.
 */
#include "sync/telemetry_copy.hpp"

#include "core/fs.hpp"
#include "sync/published.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavelark::sync {

namespace {

// The database header's fields (the SQLite file format, section 1.3).
constexpr std::size_t header_bytes = 100;
// The length is explicit because a view made from the bare literal would stop before the zero
// byte, which belongs to the magic.
constexpr std::string_view magic{"SQLite format 3\0", 16};
constexpr std::size_t page_size_at = 16;
constexpr std::size_t change_counter_at = 24;
constexpr std::size_t page_count_at = 28;
constexpr std::size_t valid_for_at = 92;

// Bytes 0x10 0x00 with width 2 give 4096. The width must not exceed 4, and `at + width` must stay
// within `bytes`.
std::uint32_t big_endian(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value = (value << 8U) | bytes[at + i];
    }
    return value;
}

// Why the header `header` does not account for a file of `size` bytes;
// empty when it does.
std::string header_fault(std::span<const std::uint8_t> header, std::uint64_t size) {
    if (!std::equal(magic.begin(), magic.end(), header.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
        return "no SQLite header: it is not a database";
    }
    // 1 stands for 65536, which two bytes cannot hold.
    const std::uint32_t field = big_endian(header, page_size_at, 2);
    const std::uint32_t page_size = field == 1 ? 65536 : field;
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 5000 & 4999
    // is not.
    if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) {
        return fmt::format("its header's page size {} is not one SQLite writes", field);
    }
    const std::uint32_t pages = big_endian(header, page_count_at, 4);
    // SQLite relies on the stored page count only while these two counters match; otherwise the
    // count may be stale.
    if (pages == 0 ||
        big_endian(header, change_counter_at, 4) != big_endian(header, valid_for_at, 4)) {
        return "its header's page count is not current";
    }
    // Widened before multiplying, as the product can exceed 32 bits. Three pages of 4096 bytes
    // must make a file of exactly 12288, so both a shortened file and one with extra bytes fail.
    const std::uint64_t counted = std::uint64_t{pages} * page_size;
    if (counted != size) {
        return fmt::format("its header counts {} pages of {} bytes, {} bytes, but the file is {} "
                           "bytes",
                           pages, page_size, counted, size);
    }
    return {};
}

} // namespace

std::expected<void, SyncError> check_telemetry_copy_header(const std::filesystem::path& path) {
    const auto refused = [&](std::string why) {
        return std::unexpected(SyncError::at(SyncError::Kind::TelemetryCopy, path, std::move(why)));
    };
    auto file = core::open_regular_file(path, telemetry_copy_max_bytes);
    if (!file) {
        return refused(file.error().message());
    }
    struct stat info {};
    // Asked of the open descriptor, not the path, so size and header describe the same file.
    if (::fstat(file->get(), &info) != 0) {
        return refused(core::OsError::from_errno(errno, path).message());
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // SQLite treats a zero-length file as an empty database, so it passes without a header.
    if (size == 0) {
        return {};
    }
    std::array<std::uint8_t, header_bytes> header{};
    auto read = file->read_at(0, header);
    if (!read) {
        return refused(read.error().message());
    }
    if (*read < header.size()) {
        return refused(fmt::format("it ends inside the database header ({} bytes)", *read));
    }
    if (std::string fault = header_fault(header, size); !fault.empty()) {
        return refused(std::move(fault));
    }
    return {};
}

} // namespace tavelark::sync
