/*
 * Carries out the `library` actions over a whole songs folder. `run` hands each song folder to
 * `refresh`, which picks the active chart, gathers facts about it and its audio, and builds and
 * saves the song document. `index` and `duplicates` only read those documents, so they know just
 * what has been saved before them. `backfill` in turn looks songs up in the index that `index`
 * fills, and writes what it finds into the session store. In `run` and `backfill`, trouble with
 * one folder or session does not end the walk.
 */
#include "cli/library.hpp"

#include "audio/decode.hpp"
#include "audio/tags.hpp"
#include "chart/io.hpp"
#include "chart/schema.hpp"
#include "chart/twin.hpp"
#include "chart/validate.hpp"
#include "chart/versions.hpp"
#include "cli/telemetry.hpp"
#include "core/fs.hpp"
#include "core/os_error.hpp"
#include "core/song_folders.hpp"
#include "core/text.hpp"
#include "library/build.hpp"
#include "library/folder.hpp"
#include "library/fresh.hpp"
#include "library/id.hpp"
#include "library/index.hpp"
#include "library/store.hpp"
#include "telemetry/store.hpp"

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

namespace tavelark::cli::library {

namespace fs = std::filesystem;
namespace lib = tavelark::library;

namespace {

/// A modification time in milliseconds since the Unix epoch; none before
/// 1970, the largest value when it does not fit.
std::optional<std::uint64_t> modified_ms(const struct stat& info) {
    // Nanoseconds are cut down to whole milliseconds: 5 s and 1,999,999 ns give 5001.
    const auto seconds = info.st_mtim.tv_sec;
    if (seconds < 0) {
        return std::nullopt;
    }
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const auto s = static_cast<std::uint64_t>(seconds);
    const auto ms = static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1000000U;
    // Tested by division before the product is formed, because unsigned arithmetic would wrap
    // silently: `s * 1000 + ms` fits exactly when `s` is at most `(most - ms) / 1000`.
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
    // A missing slash is clamped to the end of the text, so the last piece is handled like the
    // others and `start` then passes the size and ends the loop. "a/b/." gives "b", "a/.." gives
    // nothing. The result is a view into `path`, whose text must outlive it.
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
    // "Song.MP3" gives "mp3", while "song." and ".mp3" give nothing. Only the letters A to Z are
    // folded, so the result does not depend on the locale.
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

// What became of one folder. `run` adds each folder to exactly one of four counts, so they sum to
// the number of folders listed.
enum class Outcome : std::uint8_t { Created, Updated, Current, Skipped };

// The defaults describe a silent skip, which is why `refresh` can answer `{}` for a folder without
// a usable chart.
struct FolderResult {
    Outcome outcome = Outcome::Skipped;
    /// Something in the folder needs the user: the status becomes 1.
    bool failed = false;
};

// The audio facts of a song folder: nothing at all unless the chart's audio
// text stays inside the folder and names a regular file, so that no file
// outside the folder is read and no FIFO or device is waited on.
void gather_audio(const fs::path& folder, const fs::path& chart_path, std::string_view audio_text,
                  lib::build::FolderFacts& facts) {
    // Assigned before the first early return, so that a folder whose audio is refused still leaves
    // here with a `Tags` value.
    facts.tags = audio::Tags{};
    const auto audio = chart::resolve_audio_path(folder, audio_text);
    if (!audio) {
        return;
    }
    // Gathered ahead of the regular-file test, so lyric facts are still collected when the audio
    // file itself cannot be opened.
    facts.lyrics = lib::folder::lyric_facts(*audio, chart_path);
    const auto file = core::open_regular_file(*audio);
    if (!file) {
        return;
    }
    // Taken from the file already open. When no fingerprint can be made the hash is left alone,
    // and the tags, features and loudness are still gathered.
    if (const auto print = lib::folder::fingerprint(*file)) {
        facts.content_hash = lib::folder::fingerprint_text(*print);
    }
    facts.tags = audio::read_tags(*audio);
    facts.features = lib::folder::measure_features(*audio);
    facts.loudness = lib::folder::read_loudness_facts(*audio);
}

// Brings one folder's document up to date. Up to the parsed chart, a miss at any step is a silent
// skip; from there on the folder ends as created, updated or current, unless an unreadable
// document stops it. `now_ms` is passed in so that all folders of a run share one stamp.
FolderResult refresh(const fs::path& folder, std::uint64_t now_ms, bool dry_run, const Env& env) {
    const auto names = chart::names_in(folder);
    if (!names) {
        return {};
    }
    std::vector<std::string> candidates;
    std::ranges::copy_if(*names, std::back_inserter(candidates), lib::folder::is_chart_candidate);
    if (candidates.empty()) {
        return {};
    }
    const std::optional<std::string> chart_name = active_chart_name(folder, candidates);
    if (!chart_name) {
        return {};
    }
    const fs::path chart_path = folder / *chart_name;
    const auto chart_text = core::read_text(chart_path);
    if (!chart_text) {
        return {};
    }
    const auto chart = chart::ChartFile::from_json(*chart_text);
    if (!chart) {
        return {};
    }
    // A chart with errors does not skip the folder. The chart facts are left out further down, but
    // the file name, audio facts and import stamp still reach the document.
    const auto findings = chart->validate();
    const bool valid = std::ranges::none_of(findings, [](const chart::Issue& issue) {
        return issue.severity == chart::Severity::Error;
    });

    const std::optional<lib::SongDoc> previous = lib::store::read(folder);
    if (!previous) {
        // Only a missing document is built anew: one that is there but does
        // not read holds the song's id and the user's overrides.
        const fs::path document = lib::store::document_path(folder);
        struct stat info {};
        // `lstat` does not follow links, so even a dangling symbolic link in the document's place
        // counts as present and is not replaced.
        if (::lstat(document.c_str(), &info) == 0) {
            fmt::print(env.err, "{}: song.json is not a readable song document; left as it is\n",
                       core::display(folder));
            return {Outcome::Skipped, true};
        }
    }

    lib::build::FolderFacts facts;
    // Kept in a named variable because `final_component` returns a view into it. An absolute audio
    // path replaces the folder in the join, but only the last component is used either way.
    const std::string joined = (folder / chart->song.audio).native();
    if (const auto name = final_component(joined)) {
        facts.filename = core::lossy_utf8(*name);
        facts.extension = lower_extension(*name);
    } else {
        facts.filename = chart->song.audio;
    }
    if (valid) {
        // `facts` points at the local `chart` here, so the chart must stay alive until the
        // document has been built.
        facts.chart = &*chart;
        facts.chart_file = *chart_name;
        // A chart name that carries no version number counts as version 1.
        facts.chart_version = chart::version_number(*chart_name).value_or(1);
    }
    // Read before the save at the end, so the file this run writes cannot be among the entries
    // weighed.
    facts.imported_ms = oldest_file_ms(folder, now_ms);
    facts.source_kind = lib::SourceKind::LocalFile;
    gather_audio(folder, chart_path, chart->song.audio, facts);

    // Stays true for a folder without a document, since only an existing one can be out of date.
    bool fresh = true;
    if (previous) {
        std::optional<std::uint64_t> chart_modified;
        struct stat info {};
        // `stat` follows a link, so the time is that of the chart whose text was read. When it
        // fails, the check gets no time at all.
        if (::stat(chart_path.c_str(), &info) == 0) {
            chart_modified = modified_ms(info);
        }
        fresh = lib::fresh::describes(*previous, *chart_name, chart_modified);
    }
    auto [doc, changed] =
        lib::build::document_for(facts, previous, lib::SongId::make_new(now_ms), now_ms);
    // Covers a document whose facts came out the same although it no longer matches its chart
    // file: the new stamp is then the only difference, and marking it changed gets it saved. A
    // chart with errors never forces this.
    if (valid && !fresh && !changed) {
        // The document no longer describes its chart, though no field moved.
        doc.lifecycle.updated_at = now_ms;
        changed = true;
    }
    // Settled before the save, so a dry run reports the same created and updated counts that a
    // real run would aim for.
    FolderResult result{
        !previous ? Outcome::Created : (changed ? Outcome::Updated : Outcome::Current), false};
    if (changed && !dry_run) {
        if (auto saved = lib::store::save(folder, doc); !saved) {
            fmt::print(env.err, "{}: {}\n", core::display(folder), saved.error().message());
            return {Outcome::Current, true};
        }
    }
    return result;
}

} // namespace

// Lets a document made long after the files arrived still carry a plausible import time. With
// entries stamped 300 and 200 and `now_ms` at 900, the result is 200.
std::uint64_t oldest_file_ms(const fs::path& folder, std::uint64_t now_ms) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        return now_ms;
    }
    std::optional<std::uint64_t> oldest;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A listing that breaks off midway is not an error: the oldest time found so far stands.
        if (ec) {
            break;
        }
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0) {
            continue;
        }
        if (const auto ms = modified_ms(info)) {
            // `value_or(*ms)` makes the first usable time compare against itself, so no starting
            // value is needed.
            oldest = std::min(oldest.value_or(*ms), *ms);
        }
    }
    return oldest.value_or(now_ms);
}

// The name from `resolve_active` is accepted only when it is among the candidates, so a stale
// pointer cannot lead to a file that is not there. With two or more candidates and no usable
// pointer there is no answer, and `refresh` then skips the folder.
std::optional<std::string> active_chart_name(const fs::path& folder,
                                             std::span<const std::string> candidates) {
    const auto pointer = core::read_text(folder / chart::active_pointer_name);
    const std::string active = chart::resolve_active(
        pointer ? std::optional<std::string_view>(*pointer) : std::nullopt, candidates);
    if (std::ranges::find(candidates, active) != candidates.end()) {
        return active;
    }
    if (candidates.size() == 1) {
        return candidates.front();
    }
    return std::nullopt;
}

std::uint8_t run(const fs::path& root, bool dry_run, const Env& env) {
    const auto folders = core::song_folders(root);
    if (!folders) {
        fmt::print(env.err, "cannot read {}\n", core::display(root));
        return 2;
    }
    // One reading of the clock for the whole run: every id made in it shares
    // its stamp, and every stamp written is the same.
    const std::int64_t clock = env.now_ms();
    // A clock set before 1970 counts as 0, since a negative value would turn into a huge one in
    // the unsigned type.
    const std::uint64_t now_ms = clock < 0 ? 0 : static_cast<std::uint64_t>(clock);
    std::size_t created = 0;
    std::size_t updated = 0;
    std::size_t current = 0;
    std::size_t skipped = 0;
    bool failed = false;
    for (const fs::path& folder : *folders) {
        const FolderResult result = refresh(folder, now_ms, dry_run, env);
        // Once set it stays set, while the walk goes on. A failed folder is still counted under
        // its outcome, so the printed counts alone do not show the failure.
        failed = failed || result.failed;
        switch (result.outcome) {
        case Outcome::Created:
            ++created;
            break;
        case Outcome::Updated:
            ++updated;
            break;
        case Outcome::Current:
            ++current;
            break;
        case Outcome::Skipped:
            ++skipped;
            break;
        }
    }
    fmt::print(env.out,
               "{} song folder(s): {} created, {} updated, {} already current, {} skipped{}\n",
               folders->size(), created, updated, current, skipped,
               dry_run ? "  (dry run — nothing written)" : "");
    return failed ? 1 : 0;
}

std::uint8_t index(const fs::path& root, const fs::path& index_path, const Env& env) {
    // The root is listed before the index is opened, so that a mistyped
    // root leaves no empty index behind.
    const auto folders = core::song_folders(root);
    if (!folders) {
        fmt::print(env.err, "cannot read {}\n", core::display(root));
        return 2;
    }
    // All documents are read before the index is touched. A folder without a readable one is
    // dropped here without a message and shows only in the final number.
    std::vector<std::pair<lib::SongDoc, std::string>> documents;
    for (const fs::path& folder : *folders) {
        if (auto doc = lib::store::read(folder)) {
            documents.emplace_back(std::move(*doc), core::display(folder.filename()));
        }
    }
    auto opened = lib::Index::open(index_path);
    if (!opened) {
        fmt::print(env.err, "cannot open {}: {}\n", core::display(index_path),
                   opened.error().message());
        return 2;
    }
    lib::Index& index = *opened;
    // Emptied first because the puts below reach only folders that exist now; rows of removed
    // folders would otherwise stay. A failure after this point leaves the index incomplete until
    // it is built again.
    if (auto cleared = index.connection().execute("DELETE FROM song"); !cleared) {
        fmt::print(env.err, "cannot build the index: {}\n", cleared.error().message());
        return 2;
    }
    for (const auto& [doc, folder] : documents) {
        if (auto put = index.put(doc, folder); !put) {
            fmt::print(env.err, "cannot build the index: {}\n", put.error().message());
            return 2;
        }
    }
    fmt::print(env.out, "{} song(s) indexed into {} (schema v{})\n", documents.size(),
               core::display(index_path), index.version().value_or(0));
    return 0;
}

std::uint8_t backfill(const fs::path& index_path, const std::optional<fs::path>& store,
                      const Env& env) {
    auto opened = lib::Index::open(index_path);
    if (!opened) {
        fmt::print(env.err, "cannot open {}: {}\n", core::display(index_path),
                   opened.error().message());
        return 2;
    }
    lib::Index& index = *opened;
    // The caller's store wins over the default one, which is worked out only when none was given.
    const std::optional<fs::path> store_path = store ? store : telemetry::default_store_path(env);
    if (!store_path) {
        env.err << "no telemetry store — pass --store\n";
        return 2;
    }
    auto sessions_store = tavelark::telemetry::Store::open(*store_path);
    if (!sessions_store) {
        fmt::print(env.err, "cannot open {}: {}\n", core::display(*store_path),
                   sessions_store.error().message());
        return 2;
    }
    // The whole list is fetched before the first attach, so the loop does not walk a query that
    // its own writes would alter.
    auto sessions = sessions_store->unattached();
    if (!sessions) {
        fmt::print(env.err, "cannot read the store: {}\n", sessions.error().message());
        return 2;
    }
    // A failed count becomes 0 of 0. This affects only the closing line, not which sessions are
    // attached.
    const auto [before, total] =
        sessions_store->attached_count().value_or(std::pair<std::uint64_t, std::uint64_t>{0, 0});
    std::size_t by_chart = 0;
    std::size_t by_name = 0;
    std::size_t left = 0;
    for (const auto& session : *sessions) {
        // Two layers come back: an outer error when the lookup itself failed, and an empty inner
        // value when no song matches. Both count as left, but only the error is printed.
        auto found = index.resolve(session.chart_hash, session.title, session.artist);
        if (!found) {
            fmt::print(env.err, "session {}: {}\n", session.session_id, found.error().message());
            ++left;
            continue;
        }
        if (!*found) {
            ++left;
            continue;
        }
        // A failed attach is counted nowhere: the session was matched but
        // still names no song.
        if (auto attached = sessions_store->attach_song(session.session_id, (*found)->song_id);
            !attached) {
            fmt::print(env.err, "session {}: {}\n", session.session_id, attached.error().message());
            continue;
        }
        // The conditional yields one of the two counters itself, and `++` raises that one. Of 10
        // sessions with 4 matched by chart, 3 by name, 2 left and 1 failed attach, the printed
        // parts sum to 9.
        ++((*found)->matched_by == lib::MatchedBy::Chart ? by_chart : by_name);
    }
    // Asked of the store again rather than added up from the counters, so the line shows what the
    // store really holds.
    const std::uint64_t after = sessions_store->attached_count()
                                    .value_or(std::pair<std::uint64_t, std::uint64_t>{0, 0})
                                    .first;
    fmt::print(env.out,
               "{} session(s) had no song: {} matched by chart, {} by name, {} left "
               "unattached\n",
               sessions->size(), by_chart, by_name, left);
    fmt::print(env.out, "sessions naming a song: {} → {} of {}\n", before, after, total);
    return 0;
}

// Compares stored fingerprints only and opens no audio, so a song without a fingerprint in its
// document can be counted but not compared.
std::uint8_t duplicates(const fs::path& root, const Env& env) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) {
        fmt::print(env.err, "cannot read {}\n", core::display(root));
        return 1;
    }
    std::size_t songs = 0;
    std::size_t twins = 0;
    std::vector<lib::folder::SongPrint> prints;
    // Every entry in listing order, folders or not: an entry without a
    // readable document is simply no song.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        const fs::path name = it->path().filename();
        auto doc = lib::store::read(root / name);
        if (!doc) {
            continue;
        }
        ++songs;
        const std::string& text = name.native();
        // The UTF-8 test comes first, so `kind_of_folder` is asked only about names that are valid
        // text.
        const bool is_twin = core::is_valid_utf8(text) && chart::kind_of_folder(text).has_value();
        if (is_twin) {
            ++twins;
        }
        if (doc->file.content_hash) {
            // The strings can be moved out because `doc` is dropped at the end of this pass. The
            // twin mark goes along so that the grouping can tell a study twin from a second copy.
            prints.push_back({std::move(*doc->file.content_hash),
                              std::move(doc->identity.title.value), is_twin});
        }
    }
    const auto groups = lib::folder::duplicates(prints);
    std::ostream& out = env.out;
    fmt::print(out, "{} song(s), {} fingerprinted, {} study twin(s)\n", songs, prints.size(),
               twins);
    // With 12 songs and 9 prints, 3 are named as not comparable; without this line "no duplicates"
    // would claim too much.
    if (prints.size() < songs) {
        fmt::print(out, "{} song(s) have not been fingerprinted yet and cannot be compared\n",
                   songs - prints.size());
    }
    if (groups.empty()) {
        out << "no duplicates\n";
        return 0;
    }
    for (const auto& group : groups) {
        fmt::print(out, "{}\n", group.content_hash);
        for (const std::string& title : group.titles) {
            fmt::print(out, "    {}\n", title);
        }
    }
    // The number counts groups, not songs: three titles sharing one fingerprint are one duplicate.
    fmt::print(out, "{} duplicate(s) — nothing was deleted\n", groups.size());
    return 0;
}

} // namespace tavelark::cli::library
