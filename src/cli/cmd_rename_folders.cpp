#include "cli/commands.hpp"

namespace tavelark::cli {

std::uint8_t run_rename_folders(const RenameFoldersArgs& /*args*/, std::ostream& /*out*/, std::ostream& err) {
    return not_available("rename-folders", err);
}

} // namespace tavelark::cli
