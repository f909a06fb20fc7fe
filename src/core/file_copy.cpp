#include "core/file_copy.hpp"

#include "core/file_descriptor.hpp"
#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <span>
#include <string_view>

namespace tavelark::core {

namespace {

// The block read and written at a time, and the smallest run of zeros left
// as a hole: a multiple of every file system's block size.
constexpr std::size_t block_bytes = 64 * 1024;

bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; });
}

// Where the data at or after `offset` begins, and where it ends: the whole
// rest of the file where the system cannot tell holes apart; none past the
// last data.
struct Extent {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

std::expected<std::optional<Extent>, OsError>
next_extent(int fd, std::uint64_t offset, std::uint64_t length, const std::filesystem::path& path) {
    const off_t data = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
    if (data < 0) {
        if (errno == ENXIO) {
            return std::nullopt;
        }
        if (errno == EINVAL || errno == EOPNOTSUPP) {
            return Extent{offset, length};
        }
        return std::unexpected(OsError::from_errno(errno, path));
    }
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) {
        return std::unexpected(OsError::from_errno(errno, path));
    }
    const auto begin = std::min(static_cast<std::uint64_t>(data), length);
    const auto end = std::min(static_cast<std::uint64_t>(hole), length);
    if (begin >= end) {
        return std::nullopt;
    }
    return Extent{begin, end};
}

std::expected<void, OsError> copy_data(const FileDescriptor& source, const FileDescriptor& target,
                                       std::uint64_t length, const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
    std::array<std::uint8_t, block_bytes> buffer{};
    for (std::uint64_t at = 0; at < length;) {
        auto extent = next_extent(source.get(), at, length, from);
        if (!extent) {
            return std::unexpected(extent.error());
        }
        if (!*extent) {
            break;
        }
        for (at = (*extent)->begin; at < (*extent)->end;) {
            const auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(block_bytes, (*extent)->end - at));
            auto read = source.read_at(at, std::span(buffer.data(), want));
            if (!read) {
                return std::unexpected(read.error().with_path(from));
            }
            if (*read == 0) {
                // The file was cut short meanwhile: what is left reads as
                // zeros, as the length set below gives it.
                return {};
            }
            const auto block = std::span<const std::uint8_t>(buffer.data(), *read);
            if (!all_zero(block)) {
                if (auto written = target.write_at(at, block); !written) {
                    return std::unexpected(written.error().with_path(to));
                }
            }
            at += *read;
        }
    }
    return {};
}

} // namespace

std::expected<void, OsError> copy_sparse(const std::filesystem::path& from,
                                         const std::filesystem::path& to, std::uint64_t max_bytes) {
    auto source = open_regular_file(from, max_bytes);
    if (!source) {
        return std::unexpected(source.error());
    }
    struct stat info {};
    if (::fstat(source->get(), &info) != 0) {
        return std::unexpected(OsError::from_errno(errno, from));
    }
    const auto length = static_cast<std::uint64_t>(info.st_size);
    auto target = open_for_writing(to, O_WRONLY | O_CREAT | O_EXCL, Links::Refuse);
    if (!target) {
        return std::unexpected(target.error());
    }
    auto copied = copy_data(*source, *target, length, from, to);
    if (copied && ::ftruncate(target->get(), static_cast<off_t>(length)) != 0) {
        copied = std::unexpected(OsError::from_errno(errno, to));
    }
    if (copied) {
        copied = target->close();
        if (!copied) {
            copied = std::unexpected(copied.error().with_path(to));
        }
    }
    if (!copied) {
        ::unlink(to.c_str());
    }
    return copied;
}

} // namespace tavelark::core
