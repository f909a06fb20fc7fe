#include "chart/io.hpp"

#include "core/file_descriptor.hpp"
#include "core/fs.hpp"
#include "core/interrupt.hpp"
#include "core/replace.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace tavelark::chart {
namespace {

using core::OsError;

bool has_nul(const std::filesystem::path& path) {
    return path.native().find('\0') != std::string::npos;
}

OsError nul_in(const std::filesystem::path& path) {
    return OsError::of_kind(OsError::Kind::NulInPath, path);
}

std::expected<void, OsError> write_and_rename(const std::filesystem::path& temp,
                                              const std::filesystem::path& target,
                                              std::string_view bytes) {
    // Stands in for a direct write: the chart keeps its permission bits, and
    // one the user cannot write is refused.
    auto file = core::create_temporary(temp, target);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    if (auto written = file->write_all(bytes); !written) {
        return written;
    }
    if (auto flushed = file->flush_to_storage(); !flushed) {
        return flushed;
    }
    return core::rename_over(temp, target);
}

ChartIoError audio_refusal(std::string_view audio, std::string reason) {
    ChartIoError error;
    error.kind = ChartIoError::Kind::AudioPath;
    error.audio = std::string(audio);
    error.reason = std::move(reason);
    return error;
}

// Whether the folder holding `audio` lies inside `folder` once symbolic
// links are followed: the side files written beside the audio must land in
// the song folder. The audio file itself may be a link (into a music
// collection); only the folders on the way count. Parts that do not exist
// yet count by their names, which hold no "..". Errors: a folder on the way
// that cannot be examined.
std::expected<bool, OsError> audio_folder_is_inside(const std::filesystem::path& folder,
                                                    const std::filesystem::path& audio) {
    const std::filesystem::path base = folder.empty() ? std::filesystem::path(".") : folder;
    const std::filesystem::path holder = audio.parent_path().empty() ? "." : audio.parent_path();
    std::error_code ec;
    const std::filesystem::path real_base = std::filesystem::weakly_canonical(base, ec);
    if (ec) {
        return std::unexpected(OsError::from_errno(ec.value(), base));
    }
    const std::filesystem::path real_holder = std::filesystem::weakly_canonical(holder, ec);
    if (ec) {
        return std::unexpected(OsError::from_errno(ec.value(), holder));
    }
    auto at = real_holder.begin();
    for (const std::filesystem::path& part : real_base) {
        // A trailing separator shows as an empty last part.
        if (part.empty()) {
            continue;
        }
        if (at == real_holder.end() || *at != part) {
            return false;
        }
        ++at;
    }
    return true;
}

} // namespace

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
        return fmt::format("io error on `{}`: {}", core::display(path), os.message());
    case Kind::TooLarge:
        return core::too_large_message(path, size, limit);
    case Kind::Invalid:
        return fmt::format("`{}` is not a valid chart file: {}", core::display(path), reason);
    case Kind::AudioPath:
        return fmt::format("audio path `{}` is not allowed: {}", audio, reason);
    }
    return {};
}

std::expected<std::string, ChartIoError> read_chart_text(const std::filesystem::path& path,
                                                         std::uint64_t max_bytes) {
    auto text = core::read_regular_text(path, max_bytes);
    if (!text) {
        if (text.error().kind == OsError::Kind::TooLarge) {
            ChartIoError error;
            error.kind = ChartIoError::Kind::TooLarge;
            error.path = path;
            error.size = text.error().size;
            error.limit = text.error().limit;
            return std::unexpected(std::move(error));
        }
        return std::unexpected(ChartIoError::io(path, std::move(text.error())));
    }
    return std::move(*text);
}

std::expected<ChartFile, ChartIoError> load_chart_file(const std::filesystem::path& path,
                                                       std::uint64_t max_bytes) {
    if (has_nul(path)) {
        return std::unexpected(ChartIoError::io(path, nul_in(path)));
    }
    const auto text = read_chart_text(path, max_bytes);
    if (!text) {
        return std::unexpected(text.error());
    }
    auto chart = ChartFile::from_json(*text);
    if (!chart) {
        ChartIoError error;
        error.kind = ChartIoError::Kind::Invalid;
        error.path = path;
        error.reason = chart.error().message();
        return std::unexpected(std::move(error));
    }
    return std::move(*chart);
}

std::expected<void, ChartIoError> save_chart_file(const std::filesystem::path& path,
                                                  const ChartFile& chart, long pid) {
    if (auto written = write_atomic(path, chart.to_json_pretty(), pid); !written) {
        return std::unexpected(ChartIoError::io(path, std::move(written.error())));
    }
    return {};
}

std::filesystem::path atomic_temp_path(const std::filesystem::path& path, long pid) {
    const std::filesystem::path name = path.filename();
    const std::string shown = name.empty() ? std::string("chart") : core::lossy_utf8(name.native());
    const std::string temp = fmt::format(".{}.tmp-{}", shown, pid);
    if (name.empty()) {
        return path / temp;
    }
    return path.parent_path() / temp;
}

std::expected<void, OsError> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                          long pid) {
    const std::filesystem::path temp = atomic_temp_path(path, pid);
    if (has_nul(temp) || has_nul(path)) {
        return std::unexpected(nul_in(has_nul(path) ? path : temp));
    }
    // A run killed between its write and its rename leaves its temporary
    // file behind; the next writer of the same target clears them.
    (void)core::remove_dead_temporaries_of(path, pid);
    auto done = write_and_rename(temp, path, bytes);
    if (!done) {
        // Whatever went wrong, no half-written temporary is left behind; a
        // failure to remove it would hide the first error, so it is ignored.
        core::remove_leftover(temp, core::Leftover::File);
    }
    return done;
}

std::expected<std::filesystem::path, ChartIoError>
resolve_audio_path(const std::filesystem::path& folder, std::string_view audio) {
    if (core::trim(audio).empty()) {
        return std::unexpected(audio_refusal(audio, "empty path"));
    }
    std::string normalized(audio);
    for (char& c : normalized) {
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
        OsError nul = nul_in(resolved);
        return std::unexpected(ChartIoError::io(std::move(resolved), std::move(nul)));
    }
    if (auto inside = audio_folder_is_inside(folder, resolved); !inside) {
        std::filesystem::path at = inside.error().path;
        return std::unexpected(ChartIoError::io(std::move(at), std::move(inside.error())));
    } else if (!*inside) {
        return std::unexpected(audio_refusal(audio, "path must stay inside the chart directory"));
    }
    return resolved;
}

} // namespace tavelark::chart
