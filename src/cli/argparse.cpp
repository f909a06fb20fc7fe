/*
 * Parses a command line against a tree of command definitions and yields the matched values or an
 * exit status. parse starts at the root, and one LevelParser reads each command level from left to
 * right, passing the rest of the tokens to a new parser when it meets a subcommand. Typed text and
 * default texts go through read_value, so both obey the same type rules. Help, version and usage
 * errors are written to the streams held in Context at the moment they are found, and the
 * resulting Exit travels up unchanged. Defaults are filled in last, after the checks for missing
 * arguments.
 */
#include "cli/argparse.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ostream>
#include <utility>

namespace tavelark::cli::argparse {

namespace {

constexpr std::string_view help_about = "Print this message or the help of the given subcommand(s)";

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string s;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            s += sep;
        }
        s += parts[i];
    }
    return s;
}

// A token of the command line as a usage error quotes it: it is the
// user's text, which may hold anything.
std::string echoed(std::string_view token) {
    return core::Outside{token}.shown();
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Declared early because the test for negative numbers below needs it before the number readers.
bool is_decimal_float(std::string_view s);

/// A token that starts with a hyphen but reads as a negative number is a
/// value, not an option: `--shift -0.5`, `show -3`.
bool looks_negative_number(std::string_view tok) {
    return tok.size() > 1 && tok[0] == '-' && is_decimal_float(tok);
}

// Decides whether the token after "--name" may be its value. "-" and "-0.5" may, "-x" and "--" may
// not; such text can still be given as "--name=-x".
bool takes_as_value(std::string_view tok) {
    return !tok.starts_with('-') || tok == "-" || looks_negative_number(tok);
}

// Levenshtein distance kept in a single row: row[j] is the cost of turning the first i characters
// of a into the first j of b. Swapped neighbours count as two edits, so "chrat" is 2 away from
// "chart". Bytes are compared, not characters.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // diag holds the value up and to the left, which the write to row[j - 1] has already
        // replaced; up saves the next one before row[j] is overwritten.
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

/// The closest candidate when it is close enough to be a slip of the keyboard.
std::optional<std::string> similar(std::string_view typed, const std::vector<std::string>& names) {
    std::optional<std::string> best;
    std::size_t best_distance = 0;
    for (const auto& name : names) {
        std::size_t d = edit_distance(typed, name);
        // The allowance is a third of the name's length, kept between 1 and 3: a name of 5 bytes
        // allows 1 edit, one of 7 allows 2, and one of 9 or more allows 3.
        std::size_t limit = std::max<std::size_t>(1, std::min<std::size_t>(3, name.size() / 3));
        // The strict comparison lets the earlier name win a tie.
        if (d <= limit && (!best || d < best_distance)) {
            best = name;
            best_distance = d;
        }
    }
    return best;
}

// Number readers. They take exactly the decimal forms and refuse everything
// else (blanks, hexadecimal, digit separators) rather than reading a prefix.

bool all_digits(std::string_view s) {
    // The empty string is refused, so a bare sign fails the number readers.
    return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// Reads a whole number from 0 to max. The sign is taken off by hand because from_chars accepts
// neither sign for an unsigned type. With max 255, "+7" gives 7, while "300" and "-5" answer that
// they are not in 0..=255 and "7x" answers that a whole number is expected.
std::variant<Value, std::string> read_unsigned(std::string_view raw, std::uint64_t max) {
    std::string_view digits = raw;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    std::string range = "0..=" + std::to_string(max);
    if (!all_digits(digits)) {
        return std::string("expected a whole number in ") + range;
    }
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // from_chars reports overflow of 64 bits through ec; a smaller limit is caught by v > max. The
    // raw text can be quoted as it is because it holds just a sign and digits here.
    if (ec != std::errc() || ptr != digits.data() + digits.size() || negative || v > max) {
        return std::string(raw) + " is not in " + range;
    }
    return Value(v);
}

// from_chars takes a minus but not a plus, so the plus is dropped and the minus stays in body.
// Leaving the minus to from_chars is also what lets the lowest value, -9223372036854775808, be
// read: its digits alone do not fit the type.
std::variant<Value, std::string> read_signed(std::string_view raw) {
    std::string_view body = raw;
    if (!body.empty() && body[0] == '+') {
        body.remove_prefix(1);
    }
    std::string_view digits = body;
    if (!digits.empty() && digits[0] == '-') {
        digits.remove_prefix(1);
    }
    if (!all_digits(digits)) {
        return std::string("expected a whole number");
    }
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    if (ec != std::errc() || ptr != body.data() + body.size()) {
        return std::string(raw) + " is not in -9223372036854775808..=9223372036854775807";
    }
    return Value(v);
}

// Folds ASCII letters by hand, so the locale has no say in it.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

/// The decimal float grammar: an optional sign, then "inf", "infinity" or
/// "nan" in any letter case, or digits with an optional fraction and an
/// optional exponent ("1", "1.", ".5", "2.5e-3").
bool is_decimal_float(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        s.remove_prefix(1);
    }
    if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity") ||
        equals_ignoring_case(s, "nan")) {
        return true;
    }
    // Digits before and after the point are counted apart, but one on either side is enough: "1."
    // and ".5" pass, "." and "e5" do not.
    std::size_t i = 0;
    std::size_t int_digits = 0;
    while (i < s.size() && is_digit(s[i])) {
        ++i;
        ++int_digits;
    }
    std::size_t frac_digits = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) {
            ++i;
            ++frac_digits;
        }
    }
    if (int_digits + frac_digits == 0) {
        return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            ++i;
        }
        std::size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) {
            ++i;
            ++exp_digits;
        }
        // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
        if (exp_digits == 0) {
            return false;
        }
    }
    // Anything left over refuses the whole text, as with the blank in "1 " or the separator in
    // "1_000".
    return i == s.size();
}

// The grammar is checked first, so from_chars sees only forms listed there. That check also rules
// out empty text, which makes body[0] valid. The plus is dropped because from_chars does not take
// one.
std::variant<Value, std::string> read_float(std::string_view raw, bool allow_nan) {
    if (!is_decimal_float(raw)) {
        return std::string("expected a decimal number");
    }
    std::string_view body = raw;
    if (body[0] == '+') {
        body.remove_prefix(1);
    }
    double v = 0.0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    if (ec == std::errc::result_out_of_range) {
        // Past the range of a double: strtod rounds to infinity or to the
        // nearest tiny value, as a decimal reader should.
        std::string copy(body);
        // strtod needs a terminated string, which a view does not promise, hence the copy. "1e400"
        // becomes infinity here.
        v = std::strtod(copy.c_str(), nullptr);
    } else if (ec != std::errc() || ptr != body.data() + body.size()) {
        return std::string("expected a decimal number");
    }
    // NaN is the one value that differs from itself. Infinity passes even when NaN is not allowed.
    if (!allow_nan && v != v) {
        return std::string("NaN is not a number this option can use");
    }
    return Value(v);
}

std::vector<std::string> choice_names(const ValueType& type) {
    std::vector<std::string> names;
    for (const auto& c : type.choices) {
        names.push_back(c.name);
    }
    return names;
}

// Changes ASCII letters and leaves other bytes and underscores alone, so an id "start_s" is shown
// as "START_S".
std::string upper(std::string_view s) {
    std::string r(s);
    for (char& c : r) {
        if (c >= 'a' && c <= 'z') {
            c = char(c - 'a' + 'A');
        }
    }
    return r;
}

// ---- help and usage ----

std::string usage_line(const CommandDef& cmd, const std::vector<std::string>& path) {
    // Builds the line in a fixed order: command path, "[OPTIONS]", required options spelled out,
    // positionals, "<COMMAND>". An optional option, a required --out and a required song give
    // "tool run [OPTIONS] --out <OUT> <SONG>". The built-in help and version options do not bring
    // in "[OPTIONS]", since they are not among the command's args.
    std::string s = join(path, " ");
    bool has_optional = std::any_of(cmd.args.begin(), cmd.args.end(), [](const ArgDef& a) {
        return a.style != ArgStyle::Positional && !a.required;
    });
    if (has_optional) {
        s += " [OPTIONS]";
    }
    for (const auto& a : cmd.args) {
        if (a.style != ArgStyle::Positional && a.required) {
            s += ' ';
            s += a.display();
        }
    }
    for (const auto& a : cmd.args) {
        if (a.style == ArgStyle::Positional) {
            s += ' ';
            s += a.display();
        }
    }
    if (!cmd.subcommands.empty()) {
        s += " <COMMAND>";
    }
    return s;
}

bool has_value_help(const CommandDef& cmd) {
    return std::any_of(cmd.args.begin(), cmd.args.end(), [](const ArgDef& a) {
        return std::any_of(a.type.choices.begin(), a.type.choices.end(),
                           [](const Choice& c) { return !c.help.empty(); });
    });
}

// True when "--help" would show more than "-h": another description, or help for single choices.
// help_text uses it to decide whether the help line points to the other form.
bool long_help_differs(const CommandDef& cmd) {
    return (!cmd.long_about.empty() && cmd.long_about != cmd.about) || has_value_help(cmd);
}

std::string left_column(const ArgDef& a) {
    if (a.style == ArgStyle::Positional) {
        return "  " + a.display();
    }
    // Six blanks match the width of "  -h, ", so the long names line up with --help and --version.
    return "      " + a.display();
}

std::string short_arg_help(const ArgDef& a) {
    std::string s = a.help;
    // Puts a blank before each part unless it comes first: help "Key shift" with default "0" gives
    // "Key shift [default: 0]", and without help the line starts at the bracket.
    auto append = [&s](const std::string& part) {
        if (!s.empty()) {
            s += ' ';
        }
        s += part;
    };
    if (a.default_text) {
        append("[default: " + *a.default_text + "]");
    }
    if (a.type.kind == ValueKind::Choice) {
        append("[possible values: " + join(choice_names(a.type), ", ") + "]");
    }
    return s;
}

// Width must be at least the longest left cell, counted in bytes: the subtraction below is
// unsigned and would wrap to a huge padding otherwise. Callers take the maximum over their rows
// first. A row with no right cell gets no trailing blanks.
void render_columns(std::string& s, const std::vector<std::pair<std::string, std::string>>& rows,
                    std::size_t width) {
    for (const auto& [left, right] : rows) {
        s += left;
        if (!right.empty()) {
            s.append(width - left.size() + 2, ' ');
            s += right;
        }
        s += '\n';
    }
}

// The roomy layout: each entry has its help on an indented line below it, with a blank line
// between entries. The extra rows carry ready-made text, as the built-in options have no ArgDef.
void render_next_line(std::string& s, const std::vector<const ArgDef*>& args,
                      const std::vector<std::pair<std::string, std::string>>& extra) {
    const std::string indent(10, ' ');
    bool first = true;
    // Runs before each entry of both loops; sharing the one flag puts the blank line between the
    // last argument and the first extra row too.
    auto separator = [&] {
        if (!first) {
            s += '\n';
        }
        first = false;
    };
    for (const ArgDef* a : args) {
        separator();
        s += left_column(*a) + '\n';
        if (!a->help.empty()) {
            s += indent + a->help + '\n';
        }
        if (a->type.kind == ValueKind::Choice) {
            s += '\n' + indent + "Possible values:\n";
            std::size_t w = 0;
            for (const auto& c : a->type.choices) {
                w = std::max(w, c.name.size());
            }
            for (const auto& c : a->type.choices) {
                s += indent + "- " + c.name + ":";
                if (!c.help.empty()) {
                    // Pads after the colon so that the choice helps start in one column: with a
                    // longest name of 6 bytes, a name of 4 gets three blanks and the longest gets
                    // one.
                    s.append(w - c.name.size() + 1, ' ');
                    s += c.help;
                }
                s += '\n';
            }
        }
        if (a->default_text) {
            s += '\n' + indent + "[default: " + *a->default_text + "]\n";
        }
    }
    for (const auto& [left, right] : extra) {
        separator();
        s += left + '\n' + indent + right + '\n';
    }
}

// Builds the whole help page. The roomy layout is used when the long form is asked for and some
// choice has help of its own; otherwise both forms use columns and differ at most in the
// description and the hint on the help line.
std::string help_text(const CommandDef& cmd, const std::vector<std::string>& path, bool long_form) {
    bool differs = long_help_differs(cmd);
    bool next_line = long_form && has_value_help(cmd);
    std::string s;
    const std::string& about = long_form && !cmd.long_about.empty() ? cmd.long_about : cmd.about;
    if (!about.empty()) {
        s += about + "\n\n";
    }
    s += "Usage: " + usage_line(cmd, path) + "\n";

    if (!cmd.subcommands.empty()) {
        std::vector<std::pair<std::string, std::string>> rows;
        std::size_t width = 0;
        for (const auto& sub : cmd.subcommands) {
            rows.emplace_back("  " + sub.name, sub.about);
        }
        // "help" is handled by LevelParser::descend and is not in cmd.subcommands, so its row is
        // added by hand.
        rows.emplace_back("  help", std::string(help_about));
        for (const auto& r : rows) {
            width = std::max(width, r.first.size());
        }
        s += "\nCommands:\n";
        render_columns(s, rows, width);
    }

    // Pointers into cmd.args, which stay valid because the definition is not changed while the
    // page is built.
    std::vector<const ArgDef*> positionals;
    std::vector<const ArgDef*> options;
    for (const auto& a : cmd.args) {
        (a.style == ArgStyle::Positional ? positionals : options).push_back(&a);
    }
    std::string help_line = "Print help";
    if (differs) {
        help_line += long_form ? " (see a summary with '-h')" : " (see more with '--help')";
    }
    std::vector<std::pair<std::string, std::string>> builtin = {
        {"  -h, --help", help_line},
        {"  -V, --version", "Print version"},
    };

    if (next_line) {
        if (!positionals.empty()) {
            s += "\nArguments:\n";
            render_next_line(s, positionals, {});
        }
        s += "\nOptions:\n";
        render_next_line(s, options, builtin);
        return s;
    }

    // One width serves arguments and options together, so the help texts of both sections start in
    // the same column. The commands above have a width of their own.
    std::size_t width = 0;
    for (const ArgDef* a : positionals) {
        width = std::max(width, left_column(*a).size());
    }
    for (const ArgDef* a : options) {
        width = std::max(width, left_column(*a).size());
    }
    for (const auto& b : builtin) {
        width = std::max(width, b.first.size());
    }
    if (!positionals.empty()) {
        std::vector<std::pair<std::string, std::string>> rows;
        for (const ArgDef* a : positionals) {
            rows.emplace_back(left_column(*a), short_arg_help(*a));
        }
        s += "\nArguments:\n";
        render_columns(s, rows, width);
    }
    std::vector<std::pair<std::string, std::string>> rows;
    for (const ArgDef* a : options) {
        rows.emplace_back(left_column(*a), short_arg_help(*a));
    }
    rows.insert(rows.end(), builtin.begin(), builtin.end());
    s += "\nOptions:\n";
    render_columns(s, rows, width);
    return s;
}

// ---- parsing ----

struct Context {
    // The root's version, used at every level, so a subcommand reports the same one.
    std::string version;
    std::ostream& out;
    std::ostream& err;
};

// Matches the hyphenated name: an id "dry_run" is found as "dry-run" and not as "dry_run".
// Positionals are passed over, so "--song" does not reach a positional with the id "song".
const ArgDef* find_long(const CommandDef& cmd, std::string_view name) {
    for (const auto& a : cmd.args) {
        if (a.style != ArgStyle::Positional && a.long_name() == name) {
            return &a;
        }
    }
    return nullptr;
}

std::string with_tip(std::string message, const std::optional<std::string>& tip,
                     std::string_view what) {
    if (tip) {
        message += "\n\n  tip: a similar " + std::string(what) + " exists: '" + *tip + "'";
    }
    return message;
}

std::vector<std::string> subcommand_names(const CommandDef& cmd) {
    std::vector<std::string> names;
    for (const auto& c : cmd.subcommands) {
        names.push_back(c.name);
    }
    return names;
}

// Follows the names down the tree, starting at the level where "help" was typed, and prints the
// long help of the last one. With no names it describes cmd itself. The path is taken by value
// because it grows with each step.
ParseResult help_command(const Context& ctx, const CommandDef& cmd, std::vector<std::string> path,
                         std::span<const std::string> names) {
    const CommandDef* target = &cmd;
    for (const auto& name : names) {
        const CommandDef* sub = target->find_subcommand(name);
        if (sub == nullptr) {
            // Reported against the deepest command found so far, so the usage line and the
            // suggestion both fit the level where the name went wrong.
            report_usage_error(*target, path,
                               with_tip("unrecognized subcommand '" + echoed(name) + "'",
                                        similar(name, subcommand_names(*target)), "subcommand"),
                               ctx.err);
            return Exit{2};
        }
        target = sub;
        path.push_back(name);
    }
    ctx.out << help_text(*target, path, true);
    return Exit{0};
}

// Declared ahead because LevelParser::descend calls it for a subcommand while its body creates a
// LevelParser.
ParseResult parse_level(const Context& ctx, const CommandDef& cmd,
                        const std::vector<std::string>& path, const std::vector<std::string>& names,
                        std::span<const std::string> tokens);

/// The parse of one command level: the tokens after the command's name, read
/// left to right. Each step answers nothing to go on, or how the parse ended.
class LevelParser {
public:
    LevelParser(const Context& ctx, const CommandDef& cmd, const std::vector<std::string>& path,
                const std::vector<std::string>& names, std::span<const std::string> tokens)
        : ctx_(ctx), cmd_(cmd), path_(path), names_(names), tokens_(tokens) {
        // Keeps the declaration order, which is the order in which positional tokens are handed
        // out.
        for (const auto& a : cmd.args) {
            if (a.style == ArgStyle::Positional) {
                positionals_.push_back(&a);
            }
        }
    }

    ParseResult run() {
        // The index is passed by reference to read_long, which moves it past a value it took from
        // the next token.
        for (std::size_t i = 0; i < tokens_.size(); ++i) {
            const std::string& tok = tokens_[i];
            if (!options_done_) {
                if (tok == "--") {
                    // The first "--" is dropped and ends option reading at this level; a second
                    // one is treated like any other token.
                    options_done_ = true;
                    continue;
                }
                if (auto ended = answer_help_or_version(tok)) {
                    return std::move(*ended);
                }
                if (tok.starts_with("--")) {
                    if (auto ended = read_long(i)) {
                        return std::move(*ended);
                    }
                    continue;
                }
                // "-h" and "-V" are the short options there are, and both were answered above. A
                // lone "-" and negative numbers go on as ordinary tokens.
                if (tok.size() > 1 && tok[0] == '-' && !looks_negative_number(tok)) {
                    return *fail("unexpected argument '" + echoed(tok) + "' found");
                }
            }
            // On a command with subcommands, the first token that is not an option must name one;
            // it is not tried as a positional.
            if (!cmd_.subcommands.empty()) {
                // The subcommand takes every token after its name.
                if (auto ended = descend(i)) {
                    return std::move(*ended);
                }
                break;
            }
            if (auto ended = read_positional(tok)) {
                return std::move(*ended);
            }
        }
        return finish();
    }

private:
    using Ended = std::optional<ParseResult>;

    // Prints the error at once and answers status 2. The result is never empty, which is why run
    // can dereference it without a test.
    Ended fail(const std::string& message) const {
        report_usage_error(cmd_, path_, message, ctx_.err);
        return Exit{2};
    }

    // Tokens are read in order, so a help request is answered before later mistakes are seen and
    // before missing arguments are checked, but not after an earlier error. The token must match
    // exactly.
    Ended answer_help_or_version(const std::string& tok) const {
        if (tok == "-h" || tok == "--help") {
            ctx_.out << help_text(cmd_, path_, tok == "--help");
            return Exit{0};
        }
        if (tok == "-V" || tok == "--version") {
            // Joins the defined names, not the typed program path: root "tool" and subcommand
            // "chart" give "tool-chart" and the version.
            ctx_.out << join(names_, "-") << ' ' << ctx_.version << '\n';
            return Exit{0};
        }
        return std::nullopt;
    }

    /// "--name", "--name=value" or "--name value"; advances `i` past a value
    /// taken from the next token.
    Ended read_long(std::size_t& i) {
        const std::string& tok = tokens_[i];
        auto eq = tok.find('=');
        // Cuts at the first "=", so "--out=a=b" has the name "out" and the value "a=b". Without a
        // "=" the count is npos and the rest of the token is taken.
        std::string name = tok.substr(2, eq == std::string::npos ? eq : eq - 2);
        const ArgDef* def = find_long(cmd_, name);
        if (def == nullptr) {
            return refuse_unknown_long(name);
        }
        // Works as a test for repeats because values holds typed arguments alone until fill_absent
        // runs at the end.
        if (matches_.values.contains(def->id)) {
            return fail("the argument '" + def->display() + "' cannot be used multiple times");
        }
        if (def->style == ArgStyle::Flag) {
            return read_flag(*def, tok, eq);
        }
        return read_option(*def, i, eq);
    }

    Ended refuse_unknown_long(const std::string& name) const {
        std::vector<std::string> known;
        for (const auto& a : cmd_.args) {
            if (a.style != ArgStyle::Positional) {
                known.push_back("--" + a.long_name());
            }
        }
        // The dashes are put on both sides of the comparison; they cost no edits but lengthen the
        // names, which can raise the allowance in similar.
        const std::string typed = "--" + name;
        return fail(with_tip("unexpected argument '" + echoed(typed) + "' found",
                             similar(typed, known), "argument"));
    }

    Ended read_flag(const ArgDef& def, const std::string& tok, std::size_t eq) {
        // Tests for the "=" itself, so "--quiet=" is refused although its value is empty.
        if (eq != std::string::npos) {
            return fail("unexpected value '" + echoed(tok.substr(eq + 1)) + "' for '" +
                        def.display() + "' found; no more were expected");
        }
        matches_.values.insert_or_assign(def.id, Value(true));
        return std::nullopt;
    }

    // A value after "=" is taken as it stands, even when empty or starting with a hyphen. A
    // separate token has to pass takes_as_value, so "--out --force" reports a missing value
    // instead of swallowing the next option.
    Ended read_option(const ArgDef& def, std::size_t& i, std::size_t eq) {
        std::string raw;
        if (eq != std::string::npos) {
            raw = tokens_[i].substr(eq + 1);
        } else if (i + 1 < tokens_.size() && takes_as_value(tokens_[i + 1])) {
            // Moves the caller's index onto the value, so that the loop in run continues with the
            // token after it.
            raw = tokens_[++i];
        } else {
            return fail("a value is required for '" + def.display() + "' but none was supplied");
        }
        return store(def, raw);
    }

    Ended read_positional(const std::string& tok) {
        // All declared positionals are used up; one more token is an error.
        if (next_positional_ == positionals_.size()) {
            return fail("unexpected argument '" + echoed(tok) + "' found");
        }
        return store(*positionals_[next_positional_++], tok);
    }

    // Turns raw text into a typed value under the argument's id, or reports why it cannot. Options
    // and positionals both end here.
    Ended store(const ArgDef& def, const std::string& raw) {
        auto read = read_value(def.type, raw);
        if (auto* reason = std::get_if<std::string>(&read)) {
            std::string message = "invalid value '" + echoed(raw) + "' for '" + def.display() + "'";
            // For a choice, the list of names and a suggestion take the place of the reader's
            // reason.
            if (def.type.kind == ValueKind::Choice) {
                message += "\n  [possible values: " + join(choice_names(def.type), ", ") + "]";
                return fail(with_tip(message, similar(raw, choice_names(def.type)), "value"));
            }
            return fail(message + ": " + *reason);
        }
        matches_.values.insert_or_assign(def.id, std::get<Value>(std::move(read)));
        return std::nullopt;
    }

    /// `help [names]`, or the subcommand named by token `i` reading the rest.
    Ended descend(std::size_t i) {
        const std::string& tok = tokens_[i];
        if (tok == "help") {
            // Names after "help" are looked up from this level, so "tool chart help x" searches
            // below chart.
            return help_command(ctx_, cmd_, path_, tokens_.subspan(i + 1));
        }
        const CommandDef* sub = cmd_.find_subcommand(tok);
        if (sub == nullptr) {
            return fail(with_tip("unrecognized subcommand '" + echoed(tok) + "'",
                                 similar(tok, subcommand_names(cmd_)), "subcommand"));
        }
        // Two lists grow side by side: the path starts with the program as typed and serves usage
        // lines, the names start with the root's defined name and serve the version line.
        auto sub_path = path_;
        sub_path.push_back(tok);
        auto sub_names = names_;
        sub_names.push_back(tok);
        auto parsed = parse_level(ctx_, *sub, sub_path, sub_names, tokens_.subspan(i + 1));
        // The level below has already printed its help or error, so the status is passed up and
        // this level's own checks do not run. That lets "tool chart --help" answer even when this
        // level lacks a required option.
        if (std::holds_alternative<Exit>(parsed)) {
            return parsed;
        }
        matches_.subcommand_name = tok;
        matches_.subcommand = std::make_unique<Matches>(std::get<Matches>(std::move(parsed)));
        return std::nullopt;
    }

    // The order matters: a missing subcommand is reported before missing arguments, and defaults
    // come last because a filled-in value would otherwise count as given.
    ParseResult finish() {
        if (auto ended = check_subcommand_given()) {
            return std::move(*ended);
        }
        if (auto ended = check_required_given()) {
            return std::move(*ended);
        }
        fill_absent();
        return std::move(matches_);
    }

    Ended check_subcommand_given() const {
        if (cmd_.subcommands.empty() || matches_.subcommand || !cmd_.subcommand_required) {
            return std::nullopt;
        }
        if (tokens_.empty()) {
            // Nothing at all was asked of a command that needs a subcommand:
            // show what it offers, as an error.
            ctx_.err << help_text(cmd_, path_, false);
            return Exit{2};
        }
        return fail("'" + join(path_, " ") +
                    "' requires a subcommand but one was not provided\n  [subcommands: " +
                    join(subcommand_names(cmd_), ", ") + ", help]");
    }

    // Collects all missing arguments before failing, so the user sees them in one message. A
    // default does not satisfy a required argument, since defaults are not filled in yet.
    Ended check_required_given() const {
        std::vector<std::string> missing;
        for (const auto& a : cmd_.args) {
            if (a.required && !matches_.values.contains(a.id)) {
                missing.push_back(a.display());
            }
        }
        if (missing.empty()) {
            return std::nullopt;
        }
        return fail("the following required arguments were not provided:\n  " +
                    join(missing, "\n  "));
    }

    /// Flags not given are false; options not given take their default.
    void fill_absent() {
        for (const auto& a : cmd_.args) {
            if (matches_.values.contains(a.id)) {
                continue;
            }
            if (a.style == ArgStyle::Flag) {
                matches_.values.insert_or_assign(a.id, Value(false));
            } else if (a.default_text) {
                // An argument with neither a value nor a default stays out of values, which is how
                // Matches::remove can tell that it was not given.
                auto read = read_value(a.type, *a.default_text);
                assert(std::holds_alternative<Value>(read) && "a default must read as its type");
                // With assertions compiled out, a default that does not read leaves the argument
                // absent.
                if (auto* v = std::get_if<Value>(&read)) {
                    matches_.values.insert_or_assign(a.id, std::move(*v));
                }
            }
        }
    }

    // These references are borrowed from the caller of parse_level; the parser lives for that one
    // call, so they outlast it.
    const Context& ctx_;
    const CommandDef& cmd_;
    const std::vector<std::string>& path_;
    const std::vector<std::string>& names_;
    std::span<const std::string> tokens_;
    std::vector<const ArgDef*> positionals_;
    // Index of the next entry of positionals_ to fill; it moves forward with each positional
    // token.
    std::size_t next_positional_ = 0;
    bool options_done_ = false;
    Matches matches_;
};

ParseResult parse_level(const Context& ctx, const CommandDef& cmd,
                        const std::vector<std::string>& path, const std::vector<std::string>& names,
                        std::span<const std::string> tokens) {
    return LevelParser(ctx, cmd, path, names, tokens).run();
}

} // namespace

namespace {

// Common maker of the typed descriptions below. Field ties the description to the type of the
// field it fills; max matters to unsigned values and allow_nan to floats, and the other kinds
// ignore them.
template <class Field>
TypedValue<Field> value_type(ValueKind kind, std::uint64_t max = UINT64_MAX,
                             bool allow_nan = true) {
    TypedValue<Field> t;
    t.kind = kind;
    t.max = max;
    t.allow_nan = allow_nan;
    return t;
}

} // namespace

TypedValue<std::filesystem::path> path() {
    return value_type<std::filesystem::path>(ValueKind::Path);
}
TypedValue<std::string> text() {
    return value_type<std::string>(ValueKind::Text);
}
TypedValue<double> f64() {
    return value_type<double>(ValueKind::Float);
}
TypedValue<double> f64_not_nan() {
    return value_type<double>(ValueKind::Float, UINT64_MAX, false);
}
TypedValue<std::int64_t> i64() {
    return value_type<std::int64_t>(ValueKind::Signed);
}
// Accepts a whole number or text that starts with the prefix. With the prefix "@", "12" is read as
// a number and "@chorus" is kept as text with its prefix.
TypedValue<std::variant<std::int64_t, std::string>> i64_or_prefixed(std::string prefix) {
    auto t = value_type<std::variant<std::int64_t, std::string>>(ValueKind::Signed);
    t.text_prefix = std::move(prefix);
    return t;
}
TypedValue<std::uint64_t> u64() {
    return value_type<std::uint64_t>(ValueKind::Unsigned);
}
// Unsigned values are read as 64-bit; the limit here and in u8 makes a larger one fail while
// parsing instead of losing bits in a narrower field.
TypedValue<std::uint32_t> u32() {
    return value_type<std::uint32_t>(ValueKind::Unsigned, UINT32_MAX);
}
TypedValue<std::uint8_t> u8() {
    return value_type<std::uint8_t>(ValueKind::Unsigned, UINT8_MAX);
}

// Ids use underscores and the command line uses hyphens: "dry_run" is typed as "--dry-run".
std::string ArgDef::long_name() const {
    std::string s = id;
    std::replace(s.begin(), s.end(), '_', '-');
    return s;
}

std::string ArgDef::shown_value_name() const {
    return value_name.empty() ? upper(id) : value_name;
}

// The form used in usage lines, help and errors: "<SONG>" for a required positional, "[SONG]" for
// an optional one, "--shift <SHIFT>" for an option and "--dry-run" for a flag.
std::string ArgDef::display() const {
    switch (style) {
    case ArgStyle::Positional:
        return required ? "<" + shown_value_name() + ">" : "[" + shown_value_name() + "]";
    case ArgStyle::Option:
        return "--" + long_name() + " <" + shown_value_name() + ">";
    case ArgStyle::Flag:
        // Flags leave the switch for the return below it, which also gives the function a result
        // for a style outside the enumeration.
        break;
    }
    return "--" + long_name();
}

ArgDef detail::make_arg(std::string id, ArgStyle style, ValueType type, bool required,
                        std::string help) {
    ArgDef a;
    a.id = std::move(id);
    a.style = style;
    a.type = std::move(type);
    a.required = required;
    a.help = std::move(help);
    return a;
}

// Compares names exactly, including case. The pointer leads into subcommands and is valid as long
// as that list is not changed.
const CommandDef* CommandDef::find_subcommand(std::string_view sub_name) const {
    for (const auto& c : subcommands) {
        if (c.name == sub_name) {
            return &c;
        }
    }
    return nullptr;
}

// Hands the value over and forgets it, so a second call with the same id answers nothing. The
// value is moved out before erase destroys the entry.
std::optional<Value> Matches::remove(std::string_view id) {
    auto it = values.find(id);
    if (it == values.end()) {
        return std::nullopt;
    }
    Value v = std::move(it->second);
    values.erase(it);
    return v;
}

// The one reader for typed and default text. Success is a Value and refusal a plain string holding
// the reason, so text results must be wrapped in Value; a bare string would be taken for an error.
std::variant<Value, std::string> read_value(const ValueType& type, std::string_view raw) {
    switch (type.kind) {
    case ValueKind::Path:
        // An empty path can arrive through "--out=". Unlike text, a path is not checked for UTF-8,
        // because file names on some systems may hold other bytes.
        if (raw.empty()) {
            return std::string("an empty path names nothing");
        }
        return Value(std::string(raw));
    case ValueKind::Text:
        if (!core::is_valid_utf8(raw)) {
            return std::string("invalid UTF-8");
        }
        return Value(std::string(raw));
    case ValueKind::Float:
        return read_float(raw, type.allow_nan);
    case ValueKind::Signed:
        // The prefix is tested before the number reader, so text that starts with it is not parsed
        // as a number.
        if (!type.text_prefix.empty() && raw.starts_with(type.text_prefix)) {
            if (!core::is_valid_utf8(raw)) {
                return std::string("invalid UTF-8");
            }
            return Value(std::string(raw));
        }
        return read_signed(raw);
    case ValueKind::Unsigned:
        return read_unsigned(raw, type.max);
    case ValueKind::Choice:
        // A choice is stored as its position, not its name: with easy and hard listed in that
        // order, "hard" gives 1. The order of the choices must therefore match what the receiver
        // of the index expects.
        for (std::size_t i = 0; i < type.choices.size(); ++i) {
            if (type.choices[i].name == raw) {
                return Value(static_cast<std::uint64_t>(i));
            }
        }
        return std::string("not one of the possible values");
    }
    return std::string("unknown value type");
}

// The last part of the program's path, for usage lines: "/opt/bin/tool/" gives "tool". The defined
// root name stands in when there is no program argument, when it is empty, or when it is "/".
std::string bin_name(const CommandDef& root, std::span<const std::string> args) {
    if (args.empty() || args[0].empty()) {
        return root.name;
    }
    std::string_view p = args[0];
    // Stops at one character, so a path made of slashes shrinks to "/"; the part after that slash
    // is empty and selects the root name below.
    while (p.size() > 1 && p.ends_with('/')) {
        p.remove_suffix(1);
    }
    auto slash = p.rfind('/');
    std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    return name.empty() ? root.name : std::string(name);
}

std::string render_help(const CommandDef& cmd, const std::vector<std::string>& path,
                        bool long_form) {
    return help_text(cmd, path, long_form);
}

// Writes the message, the usage line of the command concerned and a pointer to --help. The message
// is printed as given, so callers pass user text through echoed first.
void report_usage_error(const CommandDef& cmd, const std::vector<std::string>& path,
                        std::string_view message, std::ostream& err) {
    err << "error: " << message << "\n\nUsage: " << usage_line(cmd, path)
        << "\n\nFor more information, try '--help'.\n";
}

ParseResult parse(const CommandDef& root, std::span<const std::string> args, std::ostream& out,
                  std::ostream& err) {
    Context ctx{root.version, out, err};
    // Drops the program's own path. subspan(1) on an empty span is undefined, so an empty argument
    // list is used as it is. The lists built in the call below live until parse_level returns,
    // which is as long as the parser refers to them.
    std::span<const std::string> tokens = args.empty() ? args : args.subspan(1);
    // The program's path is the caller's text too.
    return parse_level(ctx, root, {echoed(bin_name(root, args))}, {root.name}, tokens);
}

} // namespace tavelark::cli::argparse
