#include "chart/io.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/text.hpp"

namespace tavelark::chart {
namespace {

constexpr std::string_view nul_in_path = "file name contained an unexpected NUL byte";

bool has_nul(const std::filesystem::path &path) {
    return path.native().find('\0') != std::string::npos;
}

// Closes a descriptor once, on every way out of a scope.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() { close(); }
    [[nodiscard]] int get() const noexcept { return fd_; }
    void close() noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_;
};

std::expected<void, OsError> write_all(int fd, std::string_view bytes) {
    // One write call takes at most INT_MAX bytes on some systems.
    constexpr std::size_t max_piece = 2147483647;
    while (!bytes.empty()) {
        const std::size_t piece = std::min(bytes.size(), max_piece);
        const ssize_t n = ::write(fd, bytes.data(), piece);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(OsError::from_errno(errno));
        }
        if (n == 0) {
            return std::unexpected(OsError::with_text("failed to write whole buffer"));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// An ordinary fsync may leave the data in the drive's cache; the full flush
// reaches the medium where the system offers it.
std::expected<void, OsError> full_flush(int fd) {
    while (true) {
#ifdef F_FULLFSYNC
        const int rc = ::fcntl(fd, F_FULLFSYNC);
#else
        const int rc = ::fsync(fd);
#endif
        if (rc == 0) {
            return {};
        }
        if (errno != EINTR) {
            return std::unexpected(OsError::from_errno(errno));
        }
    }
}

std::expected<void, OsError> write_and_rename(const std::filesystem::path &temp,
                                              const std::filesystem::path &target,
                                              std::string_view bytes) {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return std::unexpected(OsError::from_errno(errno));
    }
    Descriptor file(fd);
    if (auto written = write_all(fd, bytes); !written) {
        return written;
    }
    if (auto flushed = full_flush(fd); !flushed) {
        return flushed;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        return std::unexpected(OsError::from_errno(errno));
    }
    return {};
}

ChartIoError audio_refusal(std::string_view audio, std::string reason) {
    ChartIoError error;
    error.kind = ChartIoError::Kind::AudioPath;
    error.audio = std::string(audio);
    error.reason = std::move(reason);
    return error;
}

} // namespace

OsError OsError::from_errno(int code) {
    return OsError{code, {}};
}

OsError OsError::with_text(std::string text) {
    return OsError{0, std::move(text)};
}

std::string OsError::message() const {
    if (code == 0) {
        return text;
    }
    return fmt::format("{} (os error {})", std::strerror(code), code);
}

ChartIoError ChartIoError::io(std::filesystem::path path, OsError os) {
    ChartIoError error;
    error.kind = Kind::Io;
    error.path = std::move(path);
    error.os = std::move(os);
    return error;
}

std::string ChartIoError::message() const {
    switch (kind) {
    case Kind::Io:
        return fmt::format("io error on `{}`: {}", display_path(path), os.message());
    case Kind::TooLarge:
        return fmt::format("`{}` is {} bytes, larger than the {} byte limit", display_path(path),
                           size, limit);
    case Kind::Invalid:
        return fmt::format("`{}` is not a valid chart file: {}", display_path(path), reason);
    case Kind::AudioPath:
        return fmt::format("audio path `{}` is not allowed: {}", audio, reason);
    }
    return {};
}

std::string display_path(const std::filesystem::path &path) {
    return core::lossy_utf8(path.native());
}

std::expected<ChartFile, ChartIoError> load_chart_file(const std::filesystem::path &path) {
    if (has_nul(path)) {
        return std::unexpected(
            ChartIoError::io(path, OsError::with_text(std::string(nul_in_path))));
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::unexpected(ChartIoError::io(path, OsError::from_errno(errno)));
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > chart_size_limit) {
        ChartIoError error;
        error.kind = ChartIoError::Kind::TooLarge;
        error.path = path;
        error.size = size;
        error.limit = chart_size_limit;
        return std::unexpected(std::move(error));
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(ChartIoError::io(path, OsError::from_errno(errno)));
    }
    Descriptor file(fd);
    // Sized from the metadata, but never past the limit even if the file
    // grew since it was measured.
    std::string text;
    text.resize(static_cast<std::size_t>(size));
    std::size_t used = 0;
    while (true) {
        if (used == text.size()) {
            if (text.size() >= chart_size_limit) {
                break;
            }
            text.resize(std::min<std::size_t>(std::max<std::size_t>(text.size() * 2, 4096),
                                              chart_size_limit));
        }
        const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(ChartIoError::io(path, OsError::from_errno(errno)));
        }
        if (n == 0) {
            break;
        }
        used += static_cast<std::size_t>(n);
    }
    text.resize(used);
    file.close();
    if (!core::is_valid_utf8(text)) {
        return std::unexpected(
            ChartIoError::io(path, OsError::with_text("stream did not contain valid UTF-8")));
    }
    auto chart = ChartFile::from_json(text);
    if (!chart) {
        ChartIoError error;
        error.kind = ChartIoError::Kind::Invalid;
        error.path = path;
        error.reason = chart.error().message();
        return std::unexpected(std::move(error));
    }
    return std::move(*chart);
}

std::expected<void, ChartIoError> save_chart_file(const std::filesystem::path &path,
                                                  const ChartFile &chart) {
    if (auto written = write_atomic(path, chart.to_json_pretty()); !written) {
        return std::unexpected(ChartIoError::io(path, std::move(written.error())));
    }
    return {};
}

std::filesystem::path atomic_temp_path(const std::filesystem::path &path, long pid) {
    const std::filesystem::path name = path.filename();
    const std::string shown = name.empty() ? std::string("chart") : core::lossy_utf8(name.native());
    const std::string temp = fmt::format(".{}.tmp-{}", shown, pid);
    if (name.empty()) {
        return path / temp;
    }
    return path.parent_path() / temp;
}

std::expected<void, OsError> write_atomic(const std::filesystem::path &path,
                                          std::string_view bytes) {
    const std::filesystem::path temp = atomic_temp_path(path, static_cast<long>(::getpid()));
    if (has_nul(temp) || has_nul(path)) {
        return std::unexpected(OsError::with_text(std::string(nul_in_path)));
    }
    auto done = write_and_rename(temp, path, bytes);
    if (!done) {
        // Whatever went wrong, no half-written temporary is left behind; a
        // failure to remove it would hide the first error, so it is ignored.
        ::unlink(temp.c_str());
    }
    return done;
}

std::expected<std::filesystem::path, ChartIoError>
resolve_audio_path(const std::filesystem::path &folder, std::string_view audio) {
    if (core::trim(audio).empty()) {
        return std::unexpected(audio_refusal(audio, "empty path"));
    }
    std::string normalized(audio);
    for (char &c : normalized) {
        if (c == '\\') {
            c = '/';
        }
    }
    if (normalized.starts_with('/')) {
        return std::unexpected(audio_refusal(audio, "absolute paths are not allowed"));
    }
    if (normalized.find(':') != std::string::npos) {
        return std::unexpected(audio_refusal(audio, "`:` is not allowed in audio paths"));
    }
    std::string_view rest = normalized;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view component = rest.substr(0, slash);
        if (component == "..") {
            // Even a/../b, which stays inside, is refused: the rule is
            // simple to state and to check.
            return std::unexpected(
                audio_refusal(audio, "path must stay inside the chart directory"));
        }
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    }
    // A NUL (a "\u0000" escape in the chart) would cut the name short at
    // every system call: "song.ogg\0x.ogg" would open song.ogg, and a side
    // file named after it would be written over the song itself.
    std::filesystem::path resolved = folder / normalized;
    if (has_nul(resolved)) {
        return std::unexpected(
            ChartIoError::io(std::move(resolved), OsError::with_text(std::string(nul_in_path))));
    }
    return resolved;
}

} // namespace tavelark::chart
