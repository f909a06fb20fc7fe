#pragma once

// A small declarative command-line parser: the program describes its
// commands, arguments and value types as data, each argument bound to the
// field of the command's record that receives it, and the parser reads the
// process arguments against that description, answers help and version
// requests itself and reports usage errors with exit status 2. The parse
// result then fills the records through the bindings (`CommandDef::make_record`,
// `ArgDef::fill`, `CommandDef::fill_subcommand`), so an argument is declared
// in one place and a binding of the wrong field does not compile.

#include <any>
#include <cassert>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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
    bool names_output = false;      ///< Path only: the value names a file the command writes
    /// Signed only: a value that begins with this (never when empty) is
    /// taken as a text instead of a number.
    std::string text_prefix;
};

/// A value type that also names the field type its values are written into,
/// so a binding of the wrong field does not compile: a path goes into a
/// `std::filesystem::path`, a u8 into a `std::uint8_t`, a choice into its
/// enumeration.
template <class Field> struct TypedValue : ValueType {};

[[nodiscard]] TypedValue<std::filesystem::path> path();

/// A path that names a file the command writes, held by `Output` (made
/// explicitly from the path), so that the command reaches the path only the
/// way that type allows.
template <class Output>
requires std::is_class_v<Output> && std::is_constructible_v<Output, std::filesystem::path> &&
    (!std::is_convertible_v<std::filesystem::path, Output>)
        [[nodiscard]] TypedValue<Output> output() {
    TypedValue<Output> t;
    t.kind = ValueKind::Path;
    t.names_output = true;
    return t;
}
[[nodiscard]] TypedValue<std::string> text();
[[nodiscard]] TypedValue<double> f64();
/// A float that must be a number: a NaN would make the value meaningless.
[[nodiscard]] TypedValue<double> f64_not_nan();
[[nodiscard]] TypedValue<std::int64_t> i64();
/// A 64-bit signed integer, or a text that begins with `prefix` (valid
/// UTF-8): an object known by a number and by a name of its own.
[[nodiscard]] TypedValue<std::variant<std::int64_t, std::string>>
i64_or_prefixed(std::string prefix);
[[nodiscard]] TypedValue<std::uint64_t> u64();
[[nodiscard]] TypedValue<std::uint32_t> u32();
[[nodiscard]] TypedValue<std::uint8_t> u8();

/// One of `choices`, written into an enumeration whose enumerators follow
/// the choices' order, or as its index into a `std::uint64_t`.
template <class Field = std::uint64_t>
requires std::is_enum_v<Field> || std::same_as<Field, std::uint64_t>
[[nodiscard]] TypedValue<Field> choice(std::vector<Choice> choices) {
    TypedValue<Field> t;
    t.kind = ValueKind::Choice;
    t.choices = std::move(choices);
    return t;
}

/// A parsed value: flags as bool, paths and texts as their bytes, floats,
/// signed and unsigned integers, and a choice as its index.
using Value = std::variant<bool, std::string, double, std::int64_t, std::uint64_t>;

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
    /// Writes the argument's value (none when absent) into the field it is
    /// bound to in the command's record; false when that field needs a value
    /// and none that fits it was given.
    std::function<bool(std::any& record, std::optional<Value> value)> fill;

    /// "--max-share" for the identifier "max_share".
    [[nodiscard]] std::string long_name() const;
    /// "MAX_SHARE" for the identifier "max_share", unless set otherwise.
    [[nodiscard]] std::string shown_value_name() const;
    /// How usage lines and messages show the argument: "<CHART>",
    /// "[SOURCE]", "--out <OUT>" or "--all".
    [[nodiscard]] std::string display() const;
};

/// An argument bound to a field of `Record`; only a command of that record
/// takes it.
template <class Record> struct BoundArg {
    ArgDef def;

    /// Sets the value name shown in help and usage.
    [[nodiscard]] BoundArg with_value_name(std::string name) && {
        def.value_name = std::move(name);
        return std::move(*this);
    }
};

namespace detail {

/// The value as a field of type `Field` holds it; none when it is of another
/// kind or outside the field's range (`choice_count`: the choices of an
/// enumeration).
template <class Field> std::optional<Field> as_field(Value&& value, std::size_t choice_count) {
    if constexpr (std::is_same_v<Field, std::filesystem::path>) {
        auto* bytes = std::get_if<std::string>(&value);
        return bytes ? std::optional<Field>(Field(std::move(*bytes))) : std::nullopt;
    } else if constexpr (std::is_class_v<Field> &&
                         std::is_constructible_v<Field, std::filesystem::path> &&
                         !std::is_convertible_v<std::filesystem::path, Field>) {
        auto* bytes = std::get_if<std::string>(&value);
        return bytes ? std::optional<Field>(Field(std::filesystem::path(std::move(*bytes))))
                     : std::nullopt;
    } else if constexpr (std::is_same_v<Field, std::variant<std::int64_t, std::string>>) {
        if (auto* n = std::get_if<std::int64_t>(&value)) {
            return Field(*n);
        }
        auto* text = std::get_if<std::string>(&value);
        return text ? std::optional<Field>(Field(std::move(*text))) : std::nullopt;
    } else if constexpr (std::is_enum_v<Field>) {
        auto* index = std::get_if<std::uint64_t>(&value);
        return index && *index < choice_count ? std::optional<Field>(static_cast<Field>(*index))
                                              : std::nullopt;
    } else if constexpr (std::is_unsigned_v<Field> && !std::is_same_v<Field, bool>) {
        auto* n = std::get_if<std::uint64_t>(&value);
        return n && *n <= std::numeric_limits<Field>::max()
                   ? std::optional<Field>(static_cast<Field>(*n))
                   : std::nullopt;
    } else {
        auto* v = std::get_if<Field>(&value);
        return v ? std::optional<Field>(std::move(*v)) : std::nullopt;
    }
}

/// The record a command's bindings write into.
template <class Record> Record& record_of(std::any& record) {
    auto* typed = std::any_cast<Record>(&record);
    assert(typed != nullptr && "an argument filled a record of another command");
    return *typed;
}

/// Binds `def` to a field that must receive a value.
template <class Record, class Field> BoundArg<Record> bind(Field Record::*field, ArgDef def) {
    std::size_t choice_count = def.type.choices.size();
    def.fill = [field, choice_count](std::any& record, std::optional<Value> value) {
        if (!value) {
            return false;
        }
        auto typed = as_field<Field>(std::move(*value), choice_count);
        if (!typed) {
            return false;
        }
        record_of<Record>(record).*field = std::move(*typed);
        return true;
    };
    return {std::move(def)};
}

/// Binds `def` to a field that stays empty when the argument is absent (or
/// holds a value the field cannot take).
template <class Record, class Field>
BoundArg<Record> bind(std::optional<Field> Record::*field, ArgDef def) {
    std::size_t choice_count = def.type.choices.size();
    def.fill = [field, choice_count](std::any& record, std::optional<Value> value) {
        record_of<Record>(record).*field =
            value ? as_field<Field>(std::move(*value), choice_count) : std::nullopt;
        return true;
    };
    return {std::move(def)};
}

ArgDef make_arg(std::string id, ArgStyle style, ValueType type, bool required, std::string help);

} // namespace detail

// Builders that read like the argument tables, each binding the argument to
// the field of the command's record that receives it. A required argument,
// one with a default and a flag fill a plain field of the value's type; an
// optional one fills a `std::optional` of it.

template <class Record, class Field, class V>
requires std::same_as<Field, V>
[[nodiscard]] BoundArg<Record> positional(Field Record::*field, std::string id, TypedValue<V> type,
                                          std::string help) {
    return detail::bind(field, detail::make_arg(std::move(id), ArgStyle::Positional,
                                                std::move(type), true, std::move(help)));
}

template <class Record, class Field, class V>
requires std::same_as<Field, std::optional<V>>
[[nodiscard]] BoundArg<Record> optional_positional(Field Record::*field, std::string id,
                                                   TypedValue<V> type, std::string help) {
    return detail::bind(field, detail::make_arg(std::move(id), ArgStyle::Positional,
                                                std::move(type), false, std::move(help)));
}

template <class Record, class Field, class V>
requires std::same_as<Field, std::optional<V>>
[[nodiscard]] BoundArg<Record> option(Field Record::*field, std::string id, TypedValue<V> type,
                                      std::string help) {
    return detail::bind(field, detail::make_arg(std::move(id), ArgStyle::Option, std::move(type),
                                                false, std::move(help)));
}

template <class Record, class Field, class V>
requires std::same_as<Field, V>
[[nodiscard]] BoundArg<Record> option_default(Field Record::*field, std::string id,
                                              TypedValue<V> type, std::string default_text,
                                              std::string help) {
    ArgDef def =
        detail::make_arg(std::move(id), ArgStyle::Option, std::move(type), false, std::move(help));
    def.default_text = std::move(default_text);
    return detail::bind(field, std::move(def));
}

template <class Record, class Field, class V>
requires std::same_as<Field, V>
[[nodiscard]] BoundArg<Record> required_option(Field Record::*field, std::string id,
                                               TypedValue<V> type, std::string help) {
    return detail::bind(field, detail::make_arg(std::move(id), ArgStyle::Option, std::move(type),
                                                true, std::move(help)));
}

template <class Record>
[[nodiscard]] BoundArg<Record> flag(bool Record::*field, std::string id, std::string help) {
    return detail::bind(field, detail::make_arg(std::move(id), ArgStyle::Flag, ValueType{}, false,
                                                std::move(help)));
}

/// What the program does when a command ran but its results could not be
/// written.
struct LostOutput {
    /// The status a success ends with instead.
    std::uint8_t status = 1;
    /// Whether the command says in its own words that its results were lost
    /// when it fails for it, so that nothing else repeats it.
    bool reported_by_command = false;
};

/// A command: the program itself or one of its subcommands.
struct CommandDef {
    std::string name;
    std::string version; ///< the program's; empty on subcommands
    std::string about;
    std::string long_about; ///< shown by --help and `help`; empty: the about text
    std::vector<ArgDef> args;
    std::vector<CommandDef> subcommands;
    bool subcommand_required = false;
    /// What the program does when this command's results could not be written.
    LostOutput lost_output;
    /// A record with every field at its default: what the bindings fill.
    std::function<std::any()> make_record;
    /// Puts the record of subcommand `index` into this command's record.
    std::function<void(std::any& record, std::size_t index, std::any sub_record)> fill_subcommand;

    [[nodiscard]] const CommandDef* find_subcommand(std::string_view sub_name) const;
};

namespace detail {

/// The alternative `index` of `Variant`, moved out of `value`, which holds
/// exactly that alternative's type.
template <class Variant, std::size_t... I>
Variant alternative_at(std::size_t index, std::any&& value, std::index_sequence<I...>) {
    using Make = Variant (*)(std::any &&);
    static constexpr Make make[] = {[](std::any&& v) {
        using Alternative = std::variant_alternative_t<I, Variant>;
        return Variant(std::in_place_index<I>, std::move(record_of<Alternative>(v)));
    }...};
    return make[index](std::move(value));
}

} // namespace detail

/// A command whose arguments are bound to the fields of `Record` and whose
/// subcommands, when it has any, to the alternatives of one variant field.
template <class Record> class BoundCommand {
public:
    /// A command with its name and about text, filling a default `Record`.
    BoundCommand(std::string name, std::string about) {
        def_.name = std::move(name);
        def_.about = std::move(about);
        def_.make_record = [] { return std::any(Record{}); };
    }

    /// Adds an argument after those already added: the order of usage and
    /// help, and of the conversion.
    BoundCommand&& arg(BoundArg<Record> a) && {
        def_.args.push_back(std::move(a.def));
        return std::move(*this);
    }

    /// The subcommands, exactly one per alternative of `field` and in its
    /// order; one of them is required.
    template <class... Subs>
    BoundCommand&& subcommands(std::variant<Subs...> Record::*field,
                               BoundCommand<Subs>... subs) && {
        (def_.subcommands.push_back(std::move(subs).done()), ...);
        def_.subcommand_required = true;
        def_.fill_subcommand = [field](std::any& record, std::size_t index, std::any sub) {
            detail::record_of<Record>(record).*field =
                detail::alternative_at<std::variant<Subs...>>(index, std::move(sub),
                                                              std::index_sequence_for<Subs...>{});
        };
        return std::move(*this);
    }

    /// Sets the text --help and `help` show instead of the about text.
    BoundCommand&& long_about(std::string text) && {
        def_.long_about = std::move(text);
        return std::move(*this);
    }

    /// Sets what the program does when the command's results could not be
    /// written; without it, a success ends with 1.
    BoundCommand&& on_lost_output(LostOutput rule) && {
        def_.lost_output = rule;
        return std::move(*this);
    }

    /// Sets the version -V prints; the program's own command only.
    BoundCommand&& version(std::string text) && {
        def_.version = std::move(text);
        return std::move(*this);
    }

    /// The description, for parsing, help and conversion.
    [[nodiscard]] CommandDef done() && { return std::move(def_); }

private:
    CommandDef def_;
};

/// A command with its name and about text, filling a `Record`.
template <class Record>
[[nodiscard]] BoundCommand<Record> command(std::string name, std::string about) {
    return BoundCommand<Record>(std::move(name), std::move(about));
}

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
