#include "library/run.hpp"

#include "audio/decode.hpp"
#include "audio/tags.hpp"
#include "chart/io.hpp"
#include "chart/schema.hpp"
#include "chart/song_folder.hpp"
#include "chart/twin.hpp"
#include "chart/validate.hpp"
#include "chart/versions.hpp"
#include "core/fs.hpp"
#include "core/song_folders.hpp"
#include "core/text.hpp"
#include "library/build.hpp"
#include "library/folder.hpp"
#include "library/fresh.hpp"
#include "library/id.hpp"
#include "library/index.hpp"
#include "library/store.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tavelark::library {

namespace fs = std::filesystem;

std::string RunError::message() const {
    switch (kind) {
    case Kind::UnreadableRoot:
        return fmt::format("cannot read {}", core::display(path));
    case Kind::CannotOpen:
        return fmt::format("cannot open {}: {}", core::display(path), reason);
    case Kind::CannotBuild:
        break;
    }
    return fmt::format("cannot build the index: {}", reason);
}

namespace {

RunError unreadable(const fs::path& root) {
    return RunError{.kind = RunError::Kind::UnreadableRoot, .path = root, .reason = {}};
}

/// A modification time in milliseconds since the Unix epoch; none before
/// 1970, the largest value when it does not fit.
std::optional<std::uint64_t> modified_ms(const struct stat& info) {
    const auto seconds = info.st_mtim.tv_sec;
    if (seconds < 0) {
        return std::nullopt;
    }
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const auto s = static_cast<std::uint64_t>(seconds);
    const auto ms = static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1000000U;
    if (s > (most - ms) / 1000U) {
        return most;
    }
    return s * 1000U + ms;
}

// The last component of the path the chart names, as Unix paths read it:
// "." components do not count, and ".." or nothing is no component.
std::optional<std::string_view> final_component(std::string_view path) {
    std::optional<std::string_view> last;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view piece = path.substr(start, end - start);
        if (!piece.empty() && piece != ".") {
            last = piece;
        }
        start = end + 1;
    }
    if (last && *last == "..") {
        return std::nullopt;
    }
    return last;
}

// The extension of a file name: after its last dot, when that dot is
// neither its first character nor its last.
std::optional<std::string> lower_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
        return std::nullopt;
    }
    std::string extension = core::lossy_utf8(name.substr(dot + 1));
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return extension;
}

enum class Outcome : std::uint8_t { Created, Updated, Current, Skipped };

struct FolderResult {
    Outcome outcome = Outcome::Skipped;
    /// Something in the folder needs the user: the status becomes 1.
    bool failed = false;
};

// The audio facts of a song folder: nothing at all unless the chart's audio
// text stays inside the folder and names a regular file, so that no file
// outside the folder is read and no FIFO or device is waited on. A song
// that could not be decoded for want of what this run had (memory, its
// helper process) is reported on `problems`, and true returned: its
// document keeps the tags and features it had, and the next run decodes it
// again.
bool gather_audio(const fs::path& folder, const fs::path& chart_path, std::string_view audio_text,
                  build::FolderFacts& facts, std::ostream& problems) {
    facts.tags = audio::Tags{};
    const auto audio = chart::resolve_audio_path(folder, audio_text);
    if (!audio) {
        return false;
    }
    facts.lyrics = folder::lyric_facts(*audio, chart_path);
    const auto file = core::open_regular_file(*audio, audio::audio_file_size_limit);
    if (!file) {
        return false;
    }
    if (const auto print = folder::fingerprint(*file)) {
        facts.content_hash = folder::fingerprint_text(*print);
    }
    // Tags and samples come from one opening of the file, which bounds what
    // a song's metadata may cost once rather than twice.
    const auto song = audio::decode_file_with_tags(*file, *audio);
    facts.tags = song.tags;
    facts.features = folder::features_of(song.audio);
    facts.loudness = folder::read_loudness_facts(*audio);
    if (!song.audio && song.audio.error().transient) {
        // The tags may not have come either: the document keeps its own.
        facts.tags.reset();
        fmt::print(problems, "{}\n", core::Outside{song.audio.error().message()});
        return true;
    }
    return false;
}

FolderResult refresh(const fs::path& folder, std::uint64_t now_ms, bool dry_run,
                     std::ostream& problems) {
    const auto names = chart::entry_names(folder);
    if (!names) {
        return {};
    }
    std::vector<std::string> candidates;
    std::ranges::copy_if(*names, std::back_inserter(candidates), folder::is_chart_candidate);
    if (candidates.empty()) {
        return {};
    }
    // A file past its limit is the only unreadable one worth a line: the
    // folder holds something that is no song file, which the user should see.
    const auto too_large = [&](const chart::ChartIoError& error) {
        fmt::print(problems, "{}: {}\n", core::Outside{folder}, core::Outside{error.message()});
        return FolderResult{Outcome::Skipped, true};
    };
    const auto indexed = indexed_chart_name(folder, candidates);
    if (!indexed) {
        return too_large(indexed.error());
    }
    if (!*indexed) {
        return {};
    }
    const std::optional<std::string>& chart_name = *indexed;
    const fs::path chart_path = folder / *chart_name;
    const auto chart = chart::load_chart_file(chart_path, chart::chart_size_limit);
    if (!chart) {
        if (chart.error().kind == chart::ChartIoError::Kind::TooLarge) {
            return too_large(chart.error());
        }
        return {};
    }
    const auto findings = chart->validate();
    const bool valid = std::ranges::none_of(findings, [](const chart::Issue& issue) {
        return issue.severity == chart::Severity::Error;
    });

    const std::optional<SongDoc> previous = store::read(folder);
    if (!previous) {
        // Only a missing document is built anew: one that is there but does
        // not read holds the song's id and the user's overrides.
        const fs::path document = store::document_path(folder);
        struct stat info {};
        if (::lstat(document.c_str(), &info) == 0) {
            fmt::print(problems, "{}: song.json is not a readable song document; left as it is\n",
                       core::Outside{folder});
            return {Outcome::Skipped, true};
        }
    }

    build::FolderFacts facts;
    const std::string joined = (folder / chart->song.audio).native();
    if (const auto name = final_component(joined)) {
        facts.filename = core::lossy_utf8(*name);
        facts.extension = lower_extension(*name);
    } else {
        facts.filename = chart->song.audio;
    }
    if (valid) {
        facts.chart = &*chart;
        facts.chart_file = *chart_name;
        facts.chart_version = chart::version_number(*chart_name).value_or(1);
    }
    facts.imported_ms = oldest_file_ms(folder, now_ms);
    facts.source_kind = SourceKind::LocalFile;
    const bool audio_failed = gather_audio(folder, chart_path, chart->song.audio, facts, problems);

    bool fresh = true;
    if (previous) {
        std::optional<std::uint64_t> chart_modified;
        struct stat info {};
        if (::stat(chart_path.c_str(), &info) == 0) {
            chart_modified = modified_ms(info);
        }
        fresh = fresh::describes(*previous, *chart_name, chart_modified);
    }
    auto [doc, changed] = build::document_for(facts, previous, SongId::make_new(now_ms), now_ms);
    if (valid && !fresh && !changed) {
        // The document no longer describes its chart, though no field moved.
        doc.lifecycle.updated_at = now_ms;
        changed = true;
    }
    FolderResult result{!previous ? Outcome::Created
                                  : (changed ? Outcome::Updated : Outcome::Current),
                        audio_failed};
    if (changed && !dry_run) {
        if (auto saved = store::save(folder, doc); !saved) {
            fmt::print(problems, "{}: {}\n", core::Outside{folder},
                       core::Outside{saved.error().message()});
            return {Outcome::Current, true};
        }
    }
    return result;
}

} // namespace

std::uint64_t oldest_file_ms(const fs::path& folder, std::uint64_t now_ms) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        return now_ms;
    }
    std::optional<std::uint64_t> oldest;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0) {
            continue;
        }
        if (const auto ms = modified_ms(info)) {
            oldest = std::min(oldest.value_or(*ms), *ms);
        }
    }
    return oldest.value_or(now_ms);
}

std::expected<std::optional<std::string>, chart::ChartIoError>
indexed_chart_name(const fs::path& folder, std::span<const std::string> candidates) {
    const auto pointer = chart::read_pointer(folder);
    if (!pointer) {
        return std::unexpected(pointer.error());
    }
    const std::string active = chart::resolve_active(
        *pointer ? std::optional<std::string_view>(**pointer) : std::nullopt, candidates);
    if (std::ranges::find(candidates, active) != candidates.end()) {
        return active;
    }
    if (candidates.size() == 1) {
        return candidates.front();
    }
    return std::nullopt;
}

std::expected<RefreshSummary, RunError>
refresh_songs(const fs::path& root, bool dry_run, std::uint64_t now_ms, std::ostream& problems) {
    const auto folders = core::song_folders(root);
    if (!folders) {
        return std::unexpected(unreadable(root));
    }
    RefreshSummary summary;
    summary.folders = folders->size();
    for (const fs::path& folder : *folders) {
        const FolderResult result = refresh(folder, now_ms, dry_run, problems);
        summary.failed = summary.failed || result.failed;
        switch (result.outcome) {
        case Outcome::Created:
            ++summary.created;
            break;
        case Outcome::Updated:
            ++summary.updated;
            break;
        case Outcome::Current:
            ++summary.current;
            break;
        case Outcome::Skipped:
            ++summary.skipped;
            break;
        }
    }
    return summary;
}

std::expected<IndexSummary, RunError> rebuild_index(const fs::path& root,
                                                    const fs::path& index_path) {
    // The root is listed before the index is opened, so that a mistyped
    // root leaves no empty index behind.
    const auto folders = core::song_folders(root);
    if (!folders) {
        return std::unexpected(unreadable(root));
    }
    std::vector<std::pair<SongDoc, std::string>> documents;
    for (const fs::path& folder : *folders) {
        if (auto doc = store::read(folder)) {
            documents.emplace_back(std::move(*doc), core::display(folder.filename()));
        }
    }
    auto opened = Index::open(index_path);
    if (!opened) {
        return std::unexpected(RunError{.kind = RunError::Kind::CannotOpen,
                                        .path = index_path,
                                        .reason = opened.error().message()});
    }
    Index& index = *opened;
    const auto cannot_build = [](std::string reason) {
        return std::unexpected(
            RunError{.kind = RunError::Kind::CannotBuild, .path = {}, .reason = std::move(reason)});
    };
    if (auto replaced = index.replace_all(documents); !replaced) {
        return cannot_build(replaced.error().message());
    }
    return IndexSummary{.songs = documents.size(), .version = index.version().value_or(0)};
}

std::expected<DuplicateReport, RunError> duplicate_report(const fs::path& root) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) {
        return std::unexpected(unreadable(root));
    }
    DuplicateReport report;
    std::vector<folder::SongPrint> prints;
    // Every entry in listing order, folders or not: an entry without a
    // readable document is simply no song.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        const fs::path name = it->path().filename();
        auto doc = store::read(root / name);
        if (!doc) {
            continue;
        }
        ++report.songs;
        const std::string& text = name.native();
        const bool is_twin = core::is_valid_utf8(text) && chart::kind_of_folder(text).has_value();
        if (is_twin) {
            ++report.twins;
        }
        if (doc->file.content_hash) {
            prints.push_back({std::move(*doc->file.content_hash),
                              std::move(doc->identity.title.value), is_twin});
        }
    }
    report.fingerprinted = prints.size();
    report.groups = folder::duplicates(prints);
    return report;
}

} // namespace tavelark::library
