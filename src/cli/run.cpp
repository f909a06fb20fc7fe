#include "cli/run.hpp"

#include "cli/argparse.hpp"
#include "cli/commands.hpp"

#include <ostream>

namespace tavelark::cli {

std::uint8_t run(std::span<const std::string> args, const Env& env) {
    std::ostream& out = env.out;
    std::ostream& err = env.err;
    std::optional<Command> command;
    {
        // The description and the parse result live only until the command
        // is converted; the branch sees its own values alone.
        argparse::CommandDef description = Cli::command();
        auto parsed = argparse::parse(description, args, out, err);
        if (auto* exit = std::get_if<argparse::Exit>(&parsed)) {
            return exit->status;
        }
        auto converted = Command::from_arg_matches_mut(std::get<argparse::Matches>(parsed));
        if (!converted) {
            argparse::CommandDef top = Cli::command();
            argparse::report_usage_error(top, {argparse::bin_name(top, args)},
                                         converted.error().message(), err);
            return 2;
        }
        command = std::move(*converted);
    }
    return dispatch(*command, env);
}

} // namespace tavelark::cli
