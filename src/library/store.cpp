#include "library/store.hpp"

#include "core/fs.hpp"
#include "core/replace.hpp"

namespace tavelark::library::store {

std::filesystem::path document_path(const std::filesystem::path& folder) {
    return folder / "song.json";
}

std::optional<SongDoc> read(const std::filesystem::path& folder) {
    const auto text = core::read_regular_text(document_path(folder), document_size_limit);
    if (!text) {
        return std::nullopt;
    }
    auto doc = parse_document(*text);
    if (!doc) {
        return std::nullopt;
    }
    return std::move(*doc);
}

std::expected<void, core::OsError> save(const std::filesystem::path& folder, const SongDoc& doc) {
    const std::filesystem::path target = document_path(folder);
    std::filesystem::path temporary = target;
    temporary.replace_extension("json.tmp");
    // A song folder belongs to the user: a link planted at the temporary
    // name would otherwise be written through, then renamed over song.json.
    if (auto written = core::write_temporary(temporary, target, document_text(doc)); !written) {
        return written;
    }
    return core::rename_over(temporary, target);
}

} // namespace tavelark::library::store
