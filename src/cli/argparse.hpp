#pragma once

// A small declarative command-line parser: the program describes its
// commands, arguments and value types as data, and the parser reads the
// process arguments against that description, answers help and version
// requests itself and reports usage errors with exit status 2.

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavelark::cli::argparse {

enum class ValueKind {
    Path,     ///< any bytes but the empty text, taken as a file-system path
    Text,     ///< valid UTF-8
    Float,    ///< a decimal floating-point number (exponent, inf and nan allowed)
    Signed,   ///< a decimal 64-bit signed integer
    Unsigned, ///< a decimal unsigned integer from 0 to `max`
    Choice,   ///< one of `choices`, typed exactly as its name
};

/// One value of an enumeration, with the help text the long help shows.
struct Choice {
    std::string name;
    std::string help;
};

struct ValueType {
    ValueKind kind = ValueKind::Text;
    std::uint64_t max = UINT64_MAX; ///< Unsigned only: the largest value taken
    bool allow_nan = true;          ///< Float only: whether "nan" is a value
    std::vector<Choice> choices;    ///< Choice only, in help order
};

[[nodiscard]] ValueType path();
[[nodiscard]] ValueType text();
[[nodiscard]] ValueType f64();
/// A float that must be a number: a NaN would make the value meaningless.
[[nodiscard]] ValueType f64_not_nan();
[[nodiscard]] ValueType i64();
[[nodiscard]] ValueType u64();
[[nodiscard]] ValueType u32();
[[nodiscard]] ValueType u8();
[[nodiscard]] ValueType choice(std::vector<Choice> choices);

enum class ArgStyle { Positional, Option, Flag };

/// One argument of a command. Its identifier names its value in the parse
/// result; an option's long name is the identifier with hyphens for
/// underscores, and the value name the identifier in upper case unless set.
struct ArgDef {
    std::string id;
    ArgStyle style = ArgStyle::Option;
    ValueType type;
    std::string value_name; ///< empty: the identifier in upper case
    std::optional<std::string> default_text;
    bool required = false;
    std::string help;

    /// "--max-share" for the identifier "max_share".
    [[nodiscard]] std::string long_name() const;
    /// "MAX_SHARE" for the identifier "max_share", unless set otherwise.
    [[nodiscard]] std::string shown_value_name() const;
    /// How usage lines and messages show the argument: "<CHART>",
    /// "[SOURCE]", "--out <OUT>" or "--all".
    [[nodiscard]] std::string display() const;

    /// Sets the value name shown in help and usage.
    ArgDef& with_value_name(std::string name);
};

// Builders that read like the argument tables.
[[nodiscard]] ArgDef positional(std::string id, ValueType type, std::string help);
[[nodiscard]] ArgDef optional_positional(std::string id, ValueType type, std::string help);
[[nodiscard]] ArgDef option(std::string id, ValueType type, std::string help);
[[nodiscard]] ArgDef option_default(std::string id, ValueType type, std::string default_text,
                                    std::string help);
[[nodiscard]] ArgDef required_option(std::string id, ValueType type, std::string help);
[[nodiscard]] ArgDef flag(std::string id, std::string help);

/// A command: the program itself or one of its subcommands.
struct CommandDef {
    std::string name;
    std::string version;
    std::string about;
    std::string long_about; ///< shown by --help and `help`; empty: the about text
    std::vector<ArgDef> args;
    std::vector<CommandDef> subcommands;
    bool subcommand_required = false;

    CommandDef& arg(ArgDef def);
    CommandDef& subcommand(CommandDef def);
    [[nodiscard]] const CommandDef* find_subcommand(std::string_view sub_name) const;
};

/// A command with its name and about text; the version is filled in when
/// the command is added under another.
[[nodiscard]] CommandDef command(std::string name, std::string about);

/// A parsed value: flags as bool, paths and texts as their bytes, floats,
/// signed and unsigned integers, and a choice as its index.
using Value = std::variant<bool, std::string, double, std::int64_t, std::uint64_t>;

/// The parse result of one command level.
struct Matches {
    /// Values by identifier: every given argument, every default and every
    /// flag (false when absent); optional arguments without a default are
    /// missing when not given.
    std::map<std::string, Value, std::less<>> values;
    /// The chosen subcommand, when the command has subcommands.
    std::string subcommand_name;
    std::unique_ptr<Matches> subcommand;

    /// Takes the value out; none when absent.
    [[nodiscard]] std::optional<Value> remove(std::string_view id);
};

/// The parse ended the run: help, version or a usage error was printed.
struct Exit {
    std::uint8_t status = 0;
};

using ParseResult = std::variant<Matches, Exit>;

/// Parses `args` (the program path first) against `root`. Help (-h, --help,
/// `help [names]`) and version (-V, --version) go to `out` with status 0;
/// usage errors and the help of an empty command line go to `err` with
/// status 2.
[[nodiscard]] ParseResult parse(const CommandDef& root, std::span<const std::string> args,
                                std::ostream& out, std::ostream& err);

/// Reads one value as `type` wants it; the reason when it is refused.
[[nodiscard]] std::variant<Value, std::string> read_value(const ValueType& type,
                                                         std::string_view raw);

/// The name usage texts show for the program: the last component of the
/// program path, or the root command's name when there is none.
[[nodiscard]] std::string bin_name(const CommandDef& root, std::span<const std::string> args);

/// Help of `cmd` reached through `path` (the bin name, then subcommand
/// names); the long form uses the long about and per-value help.
[[nodiscard]] std::string render_help(const CommandDef& cmd, const std::vector<std::string>& path,
                                      bool long_form);

/// Prints a usage error of `cmd` the parser's way ("error: ...", usage,
/// hint), for errors found after parsing.
void report_usage_error(const CommandDef& cmd, const std::vector<std::string>& path,
                        std::string_view message, std::ostream& err);

} // namespace tavelark::cli::argparse
