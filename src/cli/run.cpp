#include "cli/run.hpp"

#include "cli/argparse.hpp"
#include "cli/commands.hpp"

#include <cassert>
#include <ostream>

namespace tavelark::cli {

std::uint8_t run(std::span<const std::string> args, const Env& env) {
    std::optional<Command> command;
    {
        // The description and the parse result live only until the command
        // is converted; the branch sees its own values alone.
        argparse::CommandDef description = Cli::command();
        auto parsed = argparse::parse(description, args, env.out, env.err);
        if (auto* exit = std::get_if<argparse::Exit>(&parsed)) {
            return exit->status;
        }
        // The parser has refused every command line the bindings could not
        // take (a missing argument or subcommand, an unknown subcommand, a
        // value of the wrong type or range), so its result always converts.
        auto converted = Command::from_arg_matches_mut(std::get<argparse::Matches>(parsed));
        assert(converted.has_value() && "the parser accepted what its bindings refuse");
        command = std::move(converted).value();
    }
    return dispatch(*command, env);
}

} // namespace tavelark::cli
