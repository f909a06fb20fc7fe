#include "core/song_folders.hpp"

#include <algorithm>

namespace tavelark::core {

std::expected<std::vector<std::filesystem::path>, std::error_code>
song_folders(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        return std::unexpected(ec);
    }
    std::vector<fs::path> folders;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        fs::path candidate = dir / it->path().filename();
        std::error_code status_ec;
        // status() follows symbolic links: a link to a folder is a folder,
        // a dangling one fails and is skipped.
        if (fs::is_directory(fs::status(candidate, status_ec)) && !status_ec) {
            folders.push_back(std::move(candidate));
        }
    }
    // A listing that breaks off part way yields what it reached.
    std::sort(folders.begin(), folders.end());
    return folders;
}

} // namespace tavelark::core
