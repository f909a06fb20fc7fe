#include "sync/stores.hpp"

#include "core/career.hpp"
#include "core/fs.hpp"
#include "core/os_error.hpp"
#include "sync/achievements.hpp"
#include "sync/ratings.hpp"
#include "sync/scores.hpp"
#include "sync/settings.hpp"

#include <utility>

namespace tavelark::sync {

std::uint64_t size_limit(intent::Store store) {
    using intent::Store;
    switch (store) {
    case Store::Players:
        return core::roster_size_limit;
    case Store::History:
        return core::history_size_limit;
    case Store::Scores:
        return scores::board_size_limit;
    case Store::Achievements:
        return achievements::document_size_limit;
    case Store::Ratings:
        return ratings::document_size_limit;
    case Store::Settings:
        return settings::document_size_limit;
    case Store::Index:
        break;
    }
    return index_size_limit;
}

std::expected<std::string, core::OsError> read_store_text(const intent::Paths& paths,
                                                          intent::Store store) {
    return core::read_regular_text(paths.of(store), size_limit(store));
}

std::expected<std::optional<std::string>, SyncError> read_store(const intent::Paths& paths,
                                                                intent::Store store) {
    const std::filesystem::path& path = paths.of(store);
    auto text = read_store_text(paths, store);
    if (text) {
        return std::optional(std::move(*text));
    }
    if (text.error().kind == core::OsError::Kind::NotFound) {
        return std::nullopt;
    }
    return std::unexpected(SyncError::file(path, text.error().message()));
}

std::expected<void, SyncError> check_store_sizes(const intent::Paths& paths) {
    for (const intent::Store store : every_store) {
        // Judged by the size alone, as the reader judges it; any other
        // failure is left to the reader, which says why when it reads.
        const std::filesystem::path& path = paths.of(store);
        if (auto opened = core::open_regular_file(path, size_limit(store));
            !opened && opened.error().kind == core::OsError::Kind::TooLarge) {
            return std::unexpected(SyncError::file(path, opened.error().message()));
        }
    }
    return {};
}

} // namespace tavelark::sync
