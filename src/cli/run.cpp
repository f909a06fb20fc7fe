#include "cli/run.hpp"

namespace tavelark::cli {

std::uint8_t run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    if (args.size() >= 2 && (args[1] == "--version" || args[1] == "-V")) {
        out << "tavelark-cli 0.19.10\n";
        return 0;
    }
    err << "Usage: tavelark-cli <COMMAND>\n";
    return 2;
}

} // namespace tavelark::cli
