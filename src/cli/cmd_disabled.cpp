#include "cli/commands.hpp"

#include <ostream>

namespace tavelark::cli {

std::uint8_t run_disabled(std::ostream& err) {
    // One notice for all five: it names the pipeline to use, not the command.
    err << "This chart import/generator is disabled. Import an audio file with the installed "
           "song-chart pipeline instead.\n";
    return 2;
}

} // namespace tavelark::cli
