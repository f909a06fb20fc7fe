#include "chart/rename.hpp"

#include "chart/io.hpp"
#include "chart/twin.hpp"
#include "core/file_descriptor.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

#include <fmt/format.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>
#include <utility>

namespace tavelark::chart::rename {

// Found by argument-dependent lookup, so it lives beside `HeadSong`.
bool read_json(core::json::Reader& r, HeadSong& song);
bool read_json(core::json::Reader& r, HeadSong& song) {
    return r.record("HeadSong", [&](core::json::Fields& f) {
        f.required("title", song.title);
        f.optional("artist", song.artist);
    });
}

namespace {

namespace fs = std::filesystem;
namespace json = core::json;

struct Head {
    HeadSong song;
};

bool read_json(json::Reader& r, Head& head) {
    return r.record("Head", [&](json::Fields& f) { f.required("song", head.song); });
}

std::string os_text(int code) {
    return core::OsError::from_errno(code).message();
}

// The NFC form of UTF-8 `text`, or nothing when it is NFC already or cannot
// be normalised.
std::optional<std::string> nfc_if_different(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    if (nfc->isNormalized(source, status) || U_FAILURE(status)) {
        return std::nullopt;
    }
    const icu::UnicodeString composed = nfc->normalize(source, status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    std::string out;
    composed.toUTF8String(out);
    return out;
}

enum class Moved : std::uint8_t { Done, Exists, Failed };

struct MoveResult {
    Moved outcome = Moved::Done;
    int code = 0; ///< Failed: errno
};

MoveResult outcome_of(int rc) {
    if (rc == 0) {
        return {};
    }
    const int code = errno;
    if (code == EEXIST || code == ENOTEMPTY) {
        return {Moved::Exists, code};
    }
    return {Moved::Failed, code};
}

// Renames without ever replacing an entry that appeared after the check
// (a plain rename silently replaces an empty folder). Where the file system
// refuses the flag, the check just made has to do.
MoveResult move_no_replace(const fs::path& from, const fs::path& to) {
#if defined(__APPLE__)
    if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) {
        return {};
    }
    if (errno != ENOTSUP && errno != EINVAL) {
        return outcome_of(-1);
    }
#elif defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return outcome_of(-1);
    }
#endif
    if (std::rename(from.c_str(), to.c_str()) == 0) {
        return {};
    }
    return {Moved::Failed, errno};
}

MoveResult move_plain(const fs::path& from, const fs::path& to) {
    if (std::rename(from.c_str(), to.c_str()) == 0) {
        return {};
    }
    return {Moved::Failed, errno};
}

// The length of the longest start of UTF-8 `text` of at most `max_bytes`
// bytes that ends at a code point boundary.
std::size_t code_point_cut(std::string_view text, std::size_t max_bytes) {
    std::size_t at = std::min(max_bytes, text.size());
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0U) == 0x80U) {
        --at;
    }
    return at;
}

// The longest start of `text` of at most `max_bytes` bytes that ends at a
// grapheme cluster boundary, so that a letter keeps its marks (a vowel
// sign of an Indic script is a character of its own). Where the first
// cluster alone is longer, or the boundaries cannot be found, the cut
// falls at a code point boundary.
std::string_view cut_to_fit(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return text;
    }
    std::size_t at = code_point_cut(text, max_bytes);
    UErrorCode status = U_ZERO_ERROR;
    UText* utf8 = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    const std::unique_ptr<icu::BreakIterator> clusters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_SUCCESS(status)) {
        // On UTF-8 text, the boundaries are byte offsets; `at` is a code
        // point boundary, which the iterator needs to start from.
        clusters->setText(utf8, status);
        const auto offset = static_cast<int32_t>(at);
        const int32_t boundary = U_SUCCESS(status) && !clusters->isBoundary(offset)
                                     ? clusters->preceding(offset)
                                     : offset;
        if (U_SUCCESS(status) && boundary > 0) {
            at = static_cast<std::size_t>(boundary);
        }
    }
    utext_close(utf8);
    return text.substr(0, at);
}

// A candidate name in two parts: the base, which a cut may shorten, and
// what follows it, which is kept whole.
struct Candidate {
    std::string head;
    std::string tail;
};

// Candidate `i` for a wanted name, split where its variant number goes:
// the name itself, then "-2" to "-99" before a numbered twin's "--tag"
// suffix, else at the end.
Candidate candidate_parts(const std::string& wanted, bool numbered, int i) {
    const std::string number = i == 1 ? std::string() : fmt::format("-{}", i);
    if (numbered) {
        if (const std::size_t at = wanted.rfind("--"); at != std::string::npos) {
            return {wanted.substr(0, at), number + wanted.substr(at)};
        }
    }
    return {wanted, number};
}

// Candidate `i` for a wanted name, cut to fit a file name (`plan`).
std::string candidate(const std::string& wanted, bool numbered, int i) {
    Candidate parts = candidate_parts(wanted, numbered, i);
    if (parts.head.size() + parts.tail.size() <= max_name_bytes) {
        return parts.head + parts.tail;
    }
    // A numbered name by its prefix may carry a long text after its last
    // "--": the whole name is cut then, before the variant number alone.
    if (parts.tail.size() > max_name_bytes / 2) {
        parts = candidate_parts(wanted, false, i);
    }
    std::string head(cut_to_fit(parts.head, max_name_bytes - parts.tail.size()));
    while (head.ends_with('-')) {
        head.pop_back();
    }
    return head + parts.tail;
}

// The identity of the entry at `path` itself, a link not followed.
std::optional<EntryId> own_entry(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return EntryId{static_cast<std::uint64_t>(info.st_dev),
                   static_cast<std::uint64_t>(info.st_ino)};
}

constexpr int max_variant = 99;

// Reads the root's song folders: the read skips in directory order, and
// the folders that can be named. False when the root cannot be listed.
bool read_folders(const fs::path& root, std::vector<Step>& skips, std::vector<Folder>& folders) {
    struct Closer {
        void operator()(DIR* d) const noexcept { ::closedir(d); }
    };
    std::unique_ptr<DIR, Closer> dir(::opendir(root.c_str()));
    if (!dir) {
        return false;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string raw = entry->d_name;
        if (raw.starts_with('.')) {
            continue;
        }
        const fs::path folder = root / raw;
        struct stat info {};
        if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            continue;
        }
        const std::optional<EntryId> identity = own_entry(folder);
        if (!identity) {
            continue;
        }
        std::string name = core::lossy_utf8(raw);
        auto text = core::read_regular_text(folder / "chart.json", chart_size_limit);
        if (!text) {
            skips.push_back(
                {Step::Kind::Skip,
                 std::move(name),
                 raw,
                 {},
                 fmt::format("no readable {}: {}", "chart.json", text.error().message()),
                 {}});
            continue;
        }
        auto head = parse_head(*text);
        if (!head) {
            skips.push_back({Step::Kind::Skip,
                             std::move(name),
                             raw,
                             {},
                             fmt::format("unreadable chart: {}", head.error().message()),
                             {}});
            continue;
        }
        folders.push_back(
            {raw, std::move(name), std::move(head->title), std::move(head->artist), *identity});
    }
    return true;
}

// Whether the entry at `to`, which the lookup found to be the source folder
// when links are followed, is that folder's own entry rather than a
// symbolic link to it: a plain rename would replace such a link.
bool is_own_entry(const fs::path& from, const fs::path& to) {
    struct stat link {};
    if (::lstat(to.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
        return true;
    }
    struct stat source {};
    return ::lstat(from.c_str(), &source) == 0 && source.st_dev == link.st_dev &&
           source.st_ino == link.st_ino;
}

// Appends the map line "{from}\t{to}\n" when a map is open; false when
// it could not be written whole.
bool write_map_line(core::FileDescriptor& map_file, std::string_view from, std::string_view to) {
    return !map_file.is_open() || map_file.write_all(fmt::format("{}\t{}\n", from, to));
}

RenameError map_write_error(const std::string& name) {
    RenameError error;
    error.kind = RenameError::Kind::WriteMap;
    error.name = name;
    return error;
}

} // namespace

std::expected<HeadSong, json::ReadError> parse_head(std::string_view text) {
    auto head = json::parse<Head>(text);
    if (!head) {
        return std::unexpected(head.error());
    }
    return std::move(head->song);
}

std::vector<Step> plan(std::vector<Folder> folders) {
    std::sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) {
        return a.name != b.name ? a.name < b.name : a.raw < b.raw;
    });
    std::set<std::string, std::less<>> taken;
    for (const auto& f : folders) {
        taken.insert(f.name);
    }
    std::set<std::string, std::less<>> claimed;
    std::vector<Step> steps;
    steps.reserve(folders.size());
    for (const auto& f : folders) {
        const auto kind = chart::kind_of_folder(f.name);
        if (kind == chart::TwinKind::Study || kind == chart::TwinKind::Classic) {
            steps.push_back({Step::Kind::Keep, f.name, f.raw, {}, {}, {}});
            continue;
        }
        std::optional<std::pair<chart::TwinKind, std::uint8_t>> own;
        for (chart::TwinKind k : {chart::TwinKind::Bridge, chart::TwinKind::Gamerip}) {
            if (auto number = chart::numbered_number_of_folder(k, f.name)) {
                own.emplace(k, *number);
                break;
            }
        }
        const auto tagged = chart::split_numbered_title(f.title);
        const std::string base =
            chart::song_folder_base(f.artist, tagged ? tagged->rest : std::string_view(f.title));
        std::string wanted = base;
        if (own) {
            wanted = chart::numbered_folder_name(own->first, base, own->second);
        } else if (tagged) {
            wanted = chart::numbered_folder_name(tagged->kind, base, tagged->number);
        }
        const bool numbered =
            chart::numbered_number_of_folder(chart::TwinKind::Bridge, wanted).has_value() ||
            chart::numbered_number_of_folder(chart::TwinKind::Gamerip, wanted).has_value();
        // The wanted name as a file name: cut when it would not fit one.
        const std::string first = candidate(wanted, numbered, 1);
        if (first == f.name) {
            claimed.insert(first);
            steps.push_back({Step::Kind::Keep, f.name, f.raw, {}, {}, {}});
            continue;
        }
        std::optional<std::string> chosen;
        for (int i = 1; i <= max_variant && !chosen; ++i) {
            std::string name = candidate(wanted, numbered, i);
            if (name == f.name || (!taken.contains(name) && !claimed.contains(name))) {
                chosen = std::move(name);
            }
        }
        if (!chosen) {
            steps.push_back({Step::Kind::Skip,
                             f.name,
                             f.raw,
                             {},
                             fmt::format("`{}` and its numbered variants are taken", first),
                             {}});
            continue;
        }
        claimed.insert(*chosen);
        if (*chosen == f.name) {
            steps.push_back({Step::Kind::Keep, f.name, f.raw, {}, {}, {}});
        } else {
            steps.push_back({Step::Kind::Rename, f.name, f.raw, std::move(*chosen), {}, f.entry});
        }
    }
    return steps;
}

std::optional<EntryId> stat_entry(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return EntryId{static_cast<std::uint64_t>(info.st_dev),
                   static_cast<std::uint64_t>(info.st_ino)};
}

std::string RenameError::message() const {
    switch (kind) {
    case Kind::List:
        return fmt::format("cannot list `{}`", core::display(root));
    case Kind::OpenMap:
        return fmt::format("cannot open the map file: {}", os_text(code));
    case Kind::WriteMap:
        return fmt::format("cannot write the map file \u2014 stopping after {}", name);
    }
    return {};
}

std::string RenameFailure::message() const {
    if (kind == Kind::Appeared) {
        return fmt::format("`{}` appeared meanwhile", new_name);
    }
    return os_text(code);
}

std::expected<std::vector<Step>, RenameError> plan_library(const fs::path& root) {
    std::vector<Step> steps;
    std::vector<Folder> folders;
    if (!read_folders(root, steps, folders)) {
        RenameError error;
        error.kind = RenameError::Kind::List;
        error.root = root;
        return std::unexpected(std::move(error));
    }
    for (auto& step : plan(std::move(folders))) {
        steps.push_back(std::move(step));
    }
    return steps;
}

std::expected<std::size_t, RenameError>
apply(const fs::path& root, const std::vector<Step>& steps, const std::optional<CheckedOutput>& map,
      const std::function<void(const RenameFailure&)>& on_failure, const Options& options) {
    core::FileDescriptor map_file;
    if (map) {
        auto opened = map->append();
        if (!opened) {
            RenameError error;
            error.kind = RenameError::Kind::OpenMap;
            error.code = opened.error().code;
            return std::unexpected(std::move(error));
        }
        map_file = std::move(*opened);
    }
    std::size_t failures = 0;
    for (const auto& step : steps) {
        if (step.kind != Step::Kind::Rename) {
            continue;
        }
        const fs::path from = root / step.raw;
        const fs::path to = root / step.new_name;
        const auto appeared = [&] {
            on_failure({RenameFailure::Kind::Appeared, step.name, step.new_name, 0});
            ++failures;
        };
        // A case-insensitive volume finds the folder itself under a name
        // that differs only in letter case; that rename is the folder's own.
        bool itself = false;
        if (const auto existing = options.lookup(to)) {
            const auto source = options.lookup(from);
            if (!source || *source != *existing || !is_own_entry(from, to)) {
                appeared();
                continue;
            }
            itself = true;
        }
        // The line goes to the map before the folder moves, so that no kill
        // can leave a renamed folder the mirror never hears of. A replay
        // renames only a folder that is there under the old name while the
        // new one is free: the line repeated by a re-run after a kill is then
        // passed over, and a rename that did not happen is undone by the
        // line back that follows it.
        if (!write_map_line(map_file, step.name, step.new_name)) {
            return std::unexpected(map_write_error(step.name));
        }
        const auto move = [&](const fs::path& source_path) {
            return itself ? move_plain(source_path, to) : move_no_replace(source_path, to);
        };
        MoveResult moved = move(from);
        // A file system that stores names decomposed lists them so, yet may
        // look them up only in composed form. One that keeps both spellings
        // apart may hold another song's folder under the composed name: only
        // the entry the plan saw is moved, else the folder is not found.
        if (moved.outcome == Moved::Failed && moved.code == ENOENT &&
            core::is_valid_utf8(step.raw)) {
            if (auto composed = nfc_if_different(step.raw)) {
                const fs::path again = root / *composed;
                if (own_entry(again) == step.entry) {
                    moved = move(again);
                }
            }
        }
        if (moved.outcome != Moved::Done && !write_map_line(map_file, step.new_name, step.name)) {
            return std::unexpected(map_write_error(step.name));
        }
        if (moved.outcome == Moved::Exists) {
            appeared();
            continue;
        }
        if (moved.outcome == Moved::Failed) {
            on_failure({RenameFailure::Kind::Failed, step.name, step.new_name, moved.code});
            ++failures;
            continue;
        }
    }
    return failures;
}

} // namespace tavelark::chart::rename
