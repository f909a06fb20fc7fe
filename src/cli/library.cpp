#include "cli/library.hpp"

#include "chart/twin.hpp"
#include "cli/telemetry.hpp"
#include "core/os_error.hpp"
#include "core/song_folders.hpp"
#include "core/text.hpp"
#include "library/folder.hpp"
#include "library/index.hpp"
#include "library/store.hpp"
#include "telemetry/store.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tavelark::cli::library {

namespace fs = std::filesystem;
namespace lib = tavelark::library;

std::uint8_t index(const fs::path& root, const fs::path& index_path, const Env& env) {
    // The root is listed before the index is opened, so that a mistyped
    // root leaves no empty index behind.
    const auto folders = core::song_folders(root);
    if (!folders) {
        fmt::print(env.err, "cannot read {}\n", core::display(root));
        return 2;
    }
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
    auto sessions = sessions_store->unattached();
    if (!sessions) {
        fmt::print(env.err, "cannot read the store: {}\n", sessions.error().message());
        return 2;
    }
    const auto [before, total] =
        sessions_store->attached_count().value_or(std::pair<std::uint64_t, std::uint64_t>{0, 0});
    std::size_t by_chart = 0;
    std::size_t by_name = 0;
    std::size_t left = 0;
    for (const auto& session : *sessions) {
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
        ++((*found)->matched_by == lib::MatchedBy::Chart ? by_chart : by_name);
    }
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
        const bool is_twin = core::is_valid_utf8(text) && chart::kind_of_folder(text).has_value();
        if (is_twin) {
            ++twins;
        }
        if (doc->file.content_hash) {
            prints.push_back({std::move(*doc->file.content_hash),
                              std::move(doc->identity.title.value), is_twin});
        }
    }
    const auto groups = lib::folder::duplicates(prints);
    std::ostream& out = env.out;
    fmt::print(out, "{} song(s), {} fingerprinted, {} study twin(s)\n", songs, prints.size(),
               twins);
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
    fmt::print(out, "{} duplicate(s) — nothing was deleted\n", groups.size());
    return 0;
}

} // namespace tavelark::cli::library
