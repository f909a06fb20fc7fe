#include "cli/commands.hpp"

#include "cli/rename.hpp"

namespace tavelark::cli {

std::uint8_t run_rename_folders(const RenameFoldersArgs& args, const Env& env) {
    std::ostream& out = env.out;
    std::ostream& err = env.err;
    return rename::run(args.library, args.apply, args.map, out, err);
}

} // namespace tavelark::cli
