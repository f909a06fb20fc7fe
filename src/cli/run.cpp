#include "cli/run.hpp"

#include "cli/argparse.hpp"
#include "cli/commands.hpp"
#include "core/descriptor_output.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <cassert>
#include <cerrno>
#include <exception>
#include <new>
#include <optional>
#include <ostream>

namespace tavelark::cli {
namespace {

// Flushes the results and says whether they reached standard output. A
// result that was lost is reported with one line naming the system's reason
// when the stream knows it, also after a command that failed (its report
// is as lost as a success's), unless the command has said so itself; a
// success then ends with the status of the command's rule, and a failing
// command keeps its own. A reader that went away (a closed pipe) wants
// nothing more: that ends quietly with the command's status.
std::uint8_t settle_output(std::uint8_t status, const argparse::LostOutput& lost, const Env& env) {
    env.out.flush();
    if (!env.out.fail() || (status != 0 && lost.reported_by_command)) {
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
    return status != 0 ? status : lost.status;
}

} // namespace

std::uint8_t run(std::span<const std::string> args, const Env& env) {
    const argparse::CommandDef table = Cli::command();
    std::optional<Command> command;
    {
        // The parse result lives only until the command is converted; the
        // branch sees its own values alone.
        auto parsed = argparse::parse(table, args, env.out, env.err);
        if (auto* exit = std::get_if<argparse::Exit>(&parsed)) {
            // Help and version are the program's own answer.
            return settle_output(exit->status, table.lost_output, env);
        }
        // The parser has refused every command line the bindings could not
        // take (a missing argument or subcommand, an unknown subcommand, a
        // value of the wrong type or range), so its result always converts.
        auto converted = Command::from_arg_matches_mut(table, std::get<argparse::Matches>(parsed));
        assert(converted.has_value() && "the parser accepted what its bindings refuse");
        command = std::move(converted).value();
    }
    return settle_output(dispatch(*command, env), lost_output_of(table, *command), env);
}

std::uint8_t run_guarded(const std::function<std::uint8_t()>& body, std::ostream& err) noexcept {
    constexpr std::uint8_t failed = 2;
    try {
        return body();
    } catch (const std::bad_alloc&) {
        // Nothing more is allocated to say so.
        err << "out of memory\n";
    } catch (const std::exception& error) {
        try {
            err << fmt::format("internal error: {}\n", core::Outside{error.what()});
        } catch (...) {
            err << "internal error\n";
        }
    } catch (...) {
        err << "internal error\n";
    }
    err.flush();
    return failed;
}

} // namespace tavelark::cli
