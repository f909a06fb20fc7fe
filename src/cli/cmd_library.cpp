#include "cli/commands.hpp"
#include "cli/library.hpp"

#include <ostream>

namespace tavelark::cli {

std::uint8_t run_library(const LibraryArgs& args, const Env& env) {
    std::ostream& err = env.err;
    // The first rule that applies decides; the catalogue refusal comes first
    // because this build carries no network catalogue client at all.
    if (args.catalogue) {
        err << "this build has no catalogue: rebuild with `--features catalogue`.\n"
               "It is off by default because it is the only part that talks to a network, and "
               "a song is fully playable without it.\n";
        return 1;
    }
    if (args.duplicates) {
        return library::duplicates(args.root, env);
    }
    if (args.backfill) {
        return library::backfill(*args.backfill, args.store, env);
    }
    if (args.index) {
        return library::index(args.root, *args.index, env);
    }
    return library::run(args.root, args.dry_run, env);
}

} // namespace tavelark::cli
