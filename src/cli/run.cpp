#include "cli/run.hpp"

#include "cli/argparse.hpp"
#include "cli/commands.hpp"
#include "core/descriptor_output.hpp"
#include "core/text.hpp"

#include <cassert>
#include <cerrno>
#include <optional>
#include <ostream>

namespace tavelark::cli {

// The status a command that succeeded ends with when its output was lost:
// the commands that use 2 for every failure keep to it, the others use 1,
// their status for a result they could not write. The history export says
// itself, in its own words, that its result could not be written.
argparse::LostOutput lost_output_of(const Command& command) {
    const bool fails_with_two = std::holds_alternative<TelemetryArgs>(command.value) ||
                                std::holds_alternative<PlayersArgs>(command.value) ||
                                std::holds_alternative<StatsArgs>(command.value) ||
                                std::holds_alternative<HistoryArgs>(command.value);
    return {.status = static_cast<std::uint8_t>(fails_with_two ? 2 : 1),
            .reported_by_command = std::holds_alternative<HistoryArgs>(command.value)};
}

namespace {

// Flushes the results and says whether they reached standard output. A
// result that was lost is reported with one line naming the system's reason
// when the stream knows it, also after a command that failed (its report
// is as lost as a success's); a success then becomes `failure`, and a
// failing command keeps its own status. A reader that went away (a closed
// pipe) wants nothing more: that ends quietly with the command's status.
// `reported`: a failing command has said so already.
std::uint8_t settle_output(std::uint8_t status, std::uint8_t failure, bool reported,
                           const Env& env) {
    env.out.flush();
    if (!env.out.fail() || (status != 0 && reported)) {
        return status;
    }
    std::optional<core::OsError> error;
    if (const auto* sink = dynamic_cast<const core::DescriptorOutput*>(env.out.rdbuf())) {
        error = sink->error();
    }
    if (error && error->kind == core::OsError::Kind::System && error->code == EPIPE) {
        return status;
    }
    if (error) {
        env.err << "cannot write to standard output: " << core::Outside{error->message()} << '\n';
    } else {
        env.err << "cannot write to standard output\n";
    }
    return status != 0 ? status : failure;
}

} // namespace

std::uint8_t run(std::span<const std::string> args, const Env& env) {
    std::optional<Command> command;
    {
        // The description and the parse result live only until the command
        // is converted; the branch sees its own values alone.
        argparse::CommandDef description = Cli::command();
        auto parsed = argparse::parse(description, args, env.out, env.err);
        if (auto* exit = std::get_if<argparse::Exit>(&parsed)) {
            return settle_output(exit->status, 1, false, env);
        }
        // The parser has refused every command line the bindings could not
        // take (a missing argument or subcommand, an unknown subcommand, a
        // value of the wrong type or range), so its result always converts.
        auto converted = Command::from_arg_matches_mut(std::get<argparse::Matches>(parsed));
        assert(converted.has_value() && "the parser accepted what its bindings refuse");
        command = std::move(converted).value();
    }
    const argparse::LostOutput lost = lost_output_of(*command);
    return settle_output(dispatch(*command, env), lost.status, lost.reported_by_command, env);
}

} // namespace tavelark::cli
