#include "core/sqlite/clauses.hpp"

#include "core/text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace tavelark::core::sqlite::clauses {

namespace {

// One token of an SQL text as SQLite's tokenizer cuts it; words and
// identifiers in lower case (SQLite compares both without regard to ASCII
// case), a string literal with its quotes.
struct Token {
    // Word is a bare word and may be a keyword; Name was quoted and so can't be one, which keeps a
    // column called "check" apart from the keyword CHECK. Literal covers strings and numbers, and
    // Punct is one character, so `>=` comes as two tokens.
    enum class Kind : std::uint8_t { Word, Name, Literal, Punct };
    Kind kind = Kind::Punct;
    std::string text;
};

// Bytes from 0x80 up count as letters, so a name in UTF-8 stays one word instead of falling apart
// into single bytes.
bool is_word_start(unsigned char c) {
    return std::isalpha(c) != 0 || c == '_' || c >= 0x80;
}

// Digits and `$` may go on a word but not begin one: `a$1` is one word, while `1a` is taken by the
// number branch of `tokens_of`.
bool is_word_part(unsigned char c) {
    return is_word_start(c) || std::isdigit(c) != 0 || c == '$';
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // The cast to unsigned char is needed because `std::tolower` is undefined for negative
        // values other than EOF, which a byte above 0x7f gives where char is signed.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// The text between `open` and its closing quote from `i` (at the opening
// one), a doubled closing quote standing for one; `i` ends past it.
std::string quoted(std::string_view sql, std::size_t& i, char close) {
    std::string out;
    ++i;
    while (i < sql.size()) {
        if (sql[i] == close) {
            // Brackets know no doubling, so the first `]` ends the name. For the other quotes
            // `"a""b"` gives `a"b`: the pair adds one quote and the loop goes on.
            if (close != ']' && i + 1 < sql.size() && sql[i + 1] == close) {
                out += close;
                i += 2;
                continue;
            }
            ++i;
            return out;
        }
        out += sql[i++];
    }
    // Reached when the text ends before the closing quote: what was read so far is the result and
    // `i` stands at the end, so the caller's loop ends too.
    return out;
}

// Whitespace and comments yield no token, so two texts that differ only in layout or in the case
// of their words give the same list. Each branch moves `i` forward, which is what ends the loop.
std::vector<Token> tokens_of(std::string_view sql) {
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < sql.size()) {
        const auto c = static_cast<unsigned char>(sql[i]);
        if (std::isspace(c) != 0) {
            ++i;
        } else if (sql.substr(i, 2) == "--") {
            const std::size_t end = sql.find('\n', i);
            i = end == std::string_view::npos ? sql.size() : end + 1;
        } else if (sql.substr(i, 2) == "/*") {
            const std::size_t end = sql.find("*/", i + 2);
            i = end == std::string_view::npos ? sql.size() : end + 2;
        } else if (c == '\'') {
            // The quotes are put back so that the text 'null' stays different from the word null,
            // and the case is kept because it is part of the value.
            out.push_back({Token::Kind::Literal, fmt::format("'{}'", quoted(sql, i, '\''))});
        } else if (c == '"' || c == '`') {
            out.push_back({Token::Kind::Name, lower(quoted(sql, i, static_cast<char>(c)))});
        } else if (c == '[') {
            out.push_back({Token::Kind::Name, lower(quoted(sql, i, ']'))});
        } else if (is_word_start(c)) {
            const std::size_t start = i;
            while (i < sql.size() && is_word_part(static_cast<unsigned char>(sql[i]))) {
                ++i;
            }
            out.push_back({Token::Kind::Word, lower(sql.substr(start, i - start))});
        } else if (std::isdigit(c) != 0 || c == '.') {
            const std::size_t start = i;
            // A sign belongs to the number only right after an `e`: `1e-5` is one token, `1-5` is
            // three. Looking at `sql[i - 1]` stays in bounds, since the first character is a digit
            // or a dot and the sign test is first reached one further on.
            while (i < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[i])) != 0 ||
                                      sql[i] == '.' || sql[i] == '_' ||
                                      ((sql[i] == '+' || sql[i] == '-') &&
                                       (sql[i - 1] == 'e' || sql[i - 1] == 'E')))) {
                ++i;
            }
            out.push_back({Token::Kind::Literal, lower(sql.substr(start, i - start))});
        } else {
            out.push_back({Token::Kind::Punct, std::string(1, static_cast<char>(c))});
            ++i;
        }
    }
    return out;
}

// The name a token spells where SQLite's grammar wants one (a column's,
// a collation's, a constraint's), in lower case: a word, an identifier in
// "", [] or ``, or a string literal, which SQLite takes there as the name
// it quotes ('c3' names the column c3); none for anything else.
std::optional<std::string> name_of(const Token& token) {
    switch (token.kind) {
    case Token::Kind::Word:
    case Token::Kind::Name:
        return token.text;
    case Token::Kind::Literal:
        if (token.text.size() >= 2 && token.text.front() == '\'') {
            return lower(std::string_view(token.text).substr(1, token.text.size() - 2));
        }
        return std::nullopt;
    case Token::Kind::Punct:
        return std::nullopt;
    }
    return std::nullopt;
}

// The bounds check lets callers ask about `k + 1` without testing the size first. `word` has to be
// given in lower case, as the tokens hold it.
bool is_word(const std::vector<Token>& tokens, std::size_t at, std::string_view word) {
    return at < tokens.size() && tokens[at].kind == Token::Kind::Word && tokens[at].text == word;
}

// Testing the kind as well as the text keeps a string literal from counting as a parenthesis,
// which would upset the depth counts built on this.
bool is_punct(const std::vector<Token>& tokens, std::size_t at, std::string_view punct) {
    return at < tokens.size() && tokens[at].kind == Token::Kind::Punct && tokens[at].text == punct;
}

// One column definition or table constraint of a CREATE TABLE: the column's
// name (none for a constraint) and the clauses only its text tells.
struct Element {
    std::optional<std::string> column;
    std::vector<std::string> written;
};

// The clauses of one element's tokens: those at its own level, not inside
// an expression's parentheses.
std::vector<std::string> written_clauses(const std::vector<Token>& tokens, bool column) {
    // Tokens that match no clause are passed over, among them the name after CONSTRAINT, so a
    // constraint under another name still compares as equal.
    std::vector<std::string> out;
    int depth = 0;
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        if (is_punct(tokens, k, "(")) {
            ++depth;
            continue;
        }
        if (is_punct(tokens, k, ")")) {
            --depth;
            continue;
        }
        if (depth != 0) {
            continue;
        }
        if (is_word(tokens, k, "check") && is_punct(tokens, k + 1, "(")) {
            // The expression is rebuilt from its tokens with one space before each but the last
            // parenthesis, so spacing and comments don't matter: `CHECK(a>0)` and `check ( a > 0
            // )` both become `check ( a > 0)`.
            std::string text = "check (";
            int inner = 0;
            std::size_t j = k + 1;
            for (; j < tokens.size(); ++j) {
                // `inner` becomes 1 at the opening parenthesis and returns to 0 at the one that
                // closes the clause, so nested calls such as `length(x)` stay part of the text.
                inner += is_punct(tokens, j, "(") ? 1 : is_punct(tokens, j, ")") ? -1 : 0;
                if (j > k + 1 && inner >= 0) {
                    if (inner != 0) {
                        text += ' ';
                    }
                    text += tokens[j].text;
                }
                if (inner == 0) {
                    break;
                }
            }
            out.push_back(text);
            // Goes on behind the closing parenthesis, so `depth` never sees the parentheses of the
            // check, and words inside it aren't taken for clauses.
            k = j;
        } else if (is_word(tokens, k, "on") && is_word(tokens, k + 1, "conflict") &&
                   k + 2 < tokens.size()) {
            out.push_back(fmt::format("on conflict {}", tokens[k + 2].text));
            k += 2;
        } else if (column && is_word(tokens, k, "collate") && k + 1 < tokens.size()) {
            const std::string collation = name_of(tokens[k + 1]).value_or(tokens[k + 1].text);
            // BINARY is what a column without a COLLATE clause uses, so writing it out must not
            // make two columns differ.
            if (collation != "binary") {
                out.push_back(fmt::format("collate {}", collation));
            }
            ++k;
        }
    }
    // The order in which clauses are written has no meaning here; sorted, two lists can be
    // compared with `==`.
    std::ranges::sort(out);
    return out;
}

// The elements of a CREATE TABLE's parenthesised list; none for a table
// made from a query.
std::vector<Element> elements_of(std::string_view sql) {
    const std::vector<Token> tokens = tokens_of(sql);
    // The first parenthesis opens the list. One inside a quoted table name doesn't count, because
    // the whole name is a single Name token.
    const auto open = std::ranges::find_if(
        tokens, [](const Token& t) { return t.kind == Token::Kind::Punct && t.text == "("; });
    std::vector<Element> out;
    if (open == tokens.end()) {
        return out;
    }
    std::vector<Token> current;
    int depth = 0;
    const auto finish = [&] {
        if (current.empty()) {
            return;
        }
        const Token& first = current.front();
        // Only a bare word starts a constraint; a quoted "unique" in that place names a column.
        const bool constraint =
            first.kind == Token::Kind::Word &&
            (first.text == "constraint" || first.text == "primary" || first.text == "unique" ||
             first.text == "check" || first.text == "foreign");
        Element element;
        if (!constraint) {
            element.column = name_of(first);
        }
        // Must come before `current.clear()`: both `first` and the tokens read here live in
        // `current`.
        element.written = written_clauses(current, !constraint);
        out.push_back(std::move(element));
        current.clear();
    };
    for (auto it = open + 1; it != tokens.end(); ++it) {
        if (it->kind == Token::Kind::Punct) {
            if (it->text == "(") {
                ++depth;
            } else if (it->text == ")") {
                // A closing parenthesis at depth 0 ends the list itself, so table options after
                // it, such as WITHOUT ROWID, are not read as an element.
                if (depth == 0) {
                    break;
                }
                --depth;
            } else if (it->text == "," && depth == 0) {
                // Only a comma at depth 0 separates elements: the one in `decimal(10, 2)` lies at
                // depth 1 and stays in its column.
                finish();
                continue;
            }
        }
        current.push_back(*it);
    }
    finish();
    return out;
}

// The order of the tests decides where a type matches several: `FLOATING POINT` holds both "floa"
// and "int" and is integer, because "int" is looked for first. No declared type gives blob, and
// `DECIMAL(10,2)` falls through to numeric.
std::string affinity_of(std::string_view declared) {
    const std::string type = lower(declared);
    if (type.find("int") != std::string::npos) {
        return "integer";
    }
    if (type.find("char") != std::string::npos || type.find("clob") != std::string::npos ||
        type.find("text") != std::string::npos) {
        return "text";
    }
    if (type.find("blob") != std::string::npos || type.empty()) {
        return "blob";
    }
    if (type.find("real") != std::string::npos || type.find("floa") != std::string::npos ||
        type.find("doub") != std::string::npos) {
        return "real";
    }
    return "numeric";
}

// A default as it acts: spaces and the parentheses around the whole taken
// away; a NULL default is none.
std::optional<std::string> default_of(std::string_view text) {
    std::string out;
    for (const Token& token : tokens_of(text)) {
        out += token.text;
    }
    // Runs on the joined tokens, so `( (5) )` has become `((5))` and ends as `5`. The NULL test
    // must follow, for `(NULL)` to count as no default as well.
    while (out.size() >= 2 && out.front() == '(' && out.back() == ')') {
        out = out.substr(1, out.size() - 2);
    }
    if (out.empty() || out == "null") {
        return std::nullopt;
    }
    return out;
}

// Runs one query with `value` as its parameter `?1` and hands the statement to `read` while it
// stands on a row. An error from `read` stops the walk and is returned like one from the database;
// a query without rows is a success in which `read` never ran.
template <typename Read>
std::expected<void, Error> each_row(Connection& connection, std::string_view sql,
                                    std::string_view value, Read read) {
    auto query = connection.prepare(sql);
    if (!query) {
        return std::unexpected(query.error());
    }
    if (auto bound = query->bind(1, value); !bound) {
        return std::unexpected(bound.error());
    }
    for (;;) {
        auto row = query->step();
        if (!row) {
            return std::unexpected(row.error());
        }
        if (!*row) {
            return {};
        }
        if (auto done = read(*query); !done) {
            return done;
        }
    }
}

// A text of a pragma's row: NULL as an empty one.
std::string text_or_empty(const Statement& row, int column) {
    // A value that is neither NULL nor text comes out empty too, since `Statement::text` reports a
    // mismatch for it and that error is dropped here.
    return row.is_null(column) ? std::string() : row.text(column).value_or(std::string());
}

// `pk` is a column's place in the key counted from 1 and 0 outside it, so ordering by it gives the
// key's own order, which has to line up with the referencing columns in `from`.
std::expected<std::vector<std::string>, Error> primary_key_of(Connection& connection,
                                                              std::string_view table) {
    std::vector<std::string> out;
    auto read = each_row(connection,
                         "SELECT lower(name) FROM main.pragma_table_info(?1) WHERE pk > 0 "
                         "ORDER BY pk",
                         table, [&](const Statement& row) -> std::expected<void, Error> {
                             out.push_back(text_or_empty(row, 0));
                             return {};
                         });
    if (!read) {
        return std::unexpected(read.error());
    }
    return out;
}

// Column names, defaults and clauses come from the database, so the messages take them through
// here. Affinities don't need it: `affinity_of` returns one of five fixed words.
std::string shown(std::string_view name) {
    return terminal_text(name);
}

std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

// Gives for example (uid) to `session` (id) ON DELETE CASCADE. NO ACTION is left out, being what
// SQLite assumes when the clause is absent; the comparison relies on `rules_of` having raised the
// actions to upper case.
std::string key_text(const ForeignKey& key) {
    std::string text = fmt::format(
        "({}) to `{}`", shown(fmt::format("{}", fmt::join(key.from, ", "))), shown(key.parent));
    if (!key.to.empty()) {
        text += fmt::format(" ({})", shown(fmt::format("{}", fmt::join(key.to, ", "))));
    }
    for (const auto& [when, action] :
         {std::pair{"DELETE", &key.on_delete}, std::pair{"UPDATE", &key.on_update}}) {
        if (*action != "NO ACTION") {
            text += fmt::format(" ON {} {}", when, shown(*action));
        }
    }
    return text;
}

// What a clause of a table's text does inside a write.
std::string clause_text(const std::string& clause) {
    if (clause.starts_with("check")) {
        return "a CHECK constraint, which would refuse rows inside this write";
    }
    if (clause.starts_with("on conflict ")) {
        // 12 is the length of the prefix "on conflict " with its last space, as 8 below is that of
        // "collate ". `written_clauses` makes just three forms, so what is neither a check nor a
        // conflict clause is a collation.
        return fmt::format("the conflict clause ON CONFLICT {}, which would change what this "
                           "write keeps",
                           shown(upper_ascii(clause.substr(12))));
    }
    return fmt::format("the collation {}, which would change the rows this write finds",
                       shown(upper_ascii(clause.substr(8))));
}

} // namespace

// `table` must be in lower case: two of the queries compare it with `lower(name)` and would find
// no row otherwise. A table that doesn't exist is no error but gives rules without columns.
std::expected<Rules, Error> rules_of(Connection& connection, std::string_view table) {
    Rules rules;
    rules.table = std::string(table);
    // Read before the columns, because the callback for them needs it: a WITHOUT ROWID table has
    // no rowid for its key to stand for.
    bool without_rowid = false;
    if (auto read = each_row(connection,
                             "SELECT wr FROM main.pragma_table_list WHERE schema = 'main' AND "
                             "lower(name) = ?1",
                             table,
                             [&](const Statement& row) -> std::expected<void, Error> {
                                 without_rowid = row.integer(0).value_or(0) != 0;
                                 return {};
                             });
        !read) {
        return std::unexpected(read.error());
    }
    std::size_t key_columns = 0;
    if (auto read = each_row(connection,
                             "SELECT lower(name), type, \"notnull\", dflt_value, pk, hidden FROM "
                             "main.pragma_table_xinfo(?1) ORDER BY cid",
                             table,
                             [&](const Statement& row) -> std::expected<void, Error> {
                                 Column column;
                                 column.name = text_or_empty(row, 0);
                                 const std::string declared = text_or_empty(row, 1);
                                 column.affinity = affinity_of(declared);
                                 column.not_null = row.integer(2).value_or(0) != 0;
                                 if (!row.is_null(3)) {
                                     column.default_value = default_of(text_or_empty(row, 3));
                                 }
                                 const std::int64_t pk = row.integer(4).value_or(0);
                                 key_columns += pk > 0 ? 1 : 0;
                                 // The type must be exactly INTEGER: an `INT PRIMARY KEY` has
                                 // integer affinity too but is an ordinary column, not the rowid.
                                 column.rowid =
                                     pk == 1 && lower(declared) == "integer" && !without_rowid;
                                 const std::int64_t hidden = row.integer(5).value_or(0);
                                 // In `table_xinfo` 2 and 3 mark virtual and stored generated
                                 // columns; plain `table_info` leaves such columns out, which is
                                 // why it isn't used here.
                                 column.generated = hidden == 2 || hidden == 3;
                                 rules.columns.push_back(std::move(column));
                                 return {};
                             });
        !read) {
        return std::unexpected(read.error());
    }
    // Whether the key has a single column is known only after the last row. With `PRIMARY KEY (a,
    // b)` and `a INTEGER`, `a` has pk 1 and was marked above, yet it is no rowid.
    if (key_columns != 1) {
        for (Column& column : rules.columns) {
            column.rowid = false;
        }
    }
    std::vector<std::pair<std::int64_t, ForeignKey>> keys;
    if (auto read = each_row(
            connection,
            "SELECT id, lower(\"table\"), lower(\"from\"), lower(\"to\"), upper(on_update), "
            "upper(on_delete), upper(match) FROM main.pragma_foreign_key_list(?1) ORDER BY id, "
            "seq",
            table,
            [&](const Statement& row) -> std::expected<void, Error> {
                const std::int64_t id = row.integer(0).value_or(-1);
                // A key over several columns comes as several rows with one id. ORDER BY id, seq
                // keeps them together and in order, so comparing with the last key is enough to
                // see where a new one starts.
                if (keys.empty() || keys.back().first != id) {
                    ForeignKey key;
                    key.parent = text_or_empty(row, 1);
                    key.on_update = text_or_empty(row, 4);
                    key.on_delete = text_or_empty(row, 5);
                    key.match = text_or_empty(row, 6);
                    keys.emplace_back(id, std::move(key));
                }
                keys.back().second.from.push_back(text_or_empty(row, 2));
                if (!row.is_null(3)) {
                    keys.back().second.to.push_back(text_or_empty(row, 3));
                }
                return {};
            });
        !read) {
        return std::unexpected(read.error());
    }
    // An empty `to` means the clause named no parent columns. Filling in the parent's primary key
    // makes `REFERENCES p` equal to `REFERENCES p(id)` when `id` is that key.
    for (auto& [id, key] : keys) {
        if (key.to.empty()) {
            auto parent_key = primary_key_of(connection, key.parent);
            if (!parent_key) {
                return std::unexpected(parent_key.error());
            }
            key.to = std::move(*parent_key);
        }
        rules.foreign_keys.push_back(std::move(key));
    }
    // Ids depend on how the table was written, so keys are put in an order of their own.
    std::ranges::sort(rules.foreign_keys);
    std::optional<std::string> sql;
    if (auto read = each_row(connection,
                             "SELECT sql FROM main.sqlite_schema WHERE type = 'table' AND "
                             "lower(name) = ?1",
                             table,
                             [&](const Statement& row) -> std::expected<void, Error> {
                                 if (!row.is_null(0)) {
                                     sql = text_or_empty(row, 0);
                                 }
                                 return {};
                             });
        !read) {
        return std::unexpected(read.error());
    }
    for (Element& element : elements_of(sql.value_or(std::string()))) {
        if (!element.column) {
            rules.written.insert(rules.written.end(), element.written.begin(),
                                 element.written.end());
            continue;
        }
        // Both names are in lower case by now, one through SQL and one through `name_of`. An
        // element that matches no column is dropped.
        const auto column = std::ranges::find(rules.columns, *element.column, &Column::name);
        if (column != rules.columns.end()) {
            column->written = std::move(element.written);
        }
    }
    std::ranges::sort(rules.written);
    return rules;
}

// Columns come first, then foreign keys, then table clauses, and the first finding ends the
// search, so a user sees one reason at a time. The walk is over `theirs`: a column or key that
// only `ours` has gives no finding.
std::optional<std::string> acting(const Rules& theirs, const Rules& ours) {
    const std::string table = shown(theirs.table);
    for (const Column& column : theirs.columns) {
        const std::string where = fmt::format("its column `{}`.`{}`", table, shown(column.name));
        const auto mine = std::ranges::find(ours.columns, column.name, &Column::name);
        if (mine == ours.columns.end()) {
            // A column of the user's: it acts where it refuses or computes.
            if (column.generated) {
                return where + " is computed by an expression, which would run inside this "
                               "write; remove it";
            }
            for (const std::string& clause : column.written) {
                if (!clause.starts_with("collate ")) {
                    return fmt::format("{} has {}; remove it", where, clause_text(clause));
                }
            }
            // `NOT NULL DEFAULT 0` passes, as an INSERT that leaves the column out stores 0. `NOT
            // NULL DEFAULT NULL` is reported, because `default_of` counts a NULL default as none.
            if (column.not_null && !column.default_value) {
                return where + " is NOT NULL without a default, which would refuse every row "
                               "this write adds; remove it";
            }
            continue;
        }
        if (column.generated != mine->generated) {
            return where + " is computed by an expression, which would run inside this write; "
                           "remove it";
        }
        // Affinities are compared rather than declared types, so `VARCHAR(20)` against `TEXT` is
        // no difference.
        if (column.affinity != mine->affinity) {
            return fmt::format("{} has the type affinity {} where ours is {}, which would change "
                               "the values this write stores; remove it",
                               where, upper_ascii(column.affinity), upper_ascii(mine->affinity));
        }
        // Tested in one direction only: a column that allows NULL where ours doesn't refuses no
        // row that ours would take.
        if (column.not_null && !mine->not_null) {
            return where + " is NOT NULL, which would refuse rows this write stores; remove it";
        }
        if (column.default_value != mine->default_value) {
            return fmt::format("{} has {}, which this write would store where it names no "
                               "value; remove it",
                               where,
                               column.default_value
                                   ? fmt::format("the default {}", shown(*column.default_value))
                                   : std::string("no default"));
        }
        if (column.rowid != mine->rowid) {
            return fmt::format("{} {} the table's INTEGER PRIMARY KEY, which would change the "
                               "keys this write gives rows; remove it",
                               where, column.rowid ? "is" : "is not");
        }
        if (column.written != mine->written) {
            for (const std::string& clause : column.written) {
                if (std::ranges::find(mine->written, clause) == mine->written.end()) {
                    return fmt::format("{} has {}; remove it", where, clause_text(clause));
                }
            }
            // `front()` has an element here: were our list empty, theirs would differ by having a
            // clause, and the loop above would have returned on it.
            return fmt::format("{} lacks our clause {}, which this write relies on", where,
                               shown(upper_ascii(mine->written.front())));
        }
    }
    for (const ForeignKey& key : theirs.foreign_keys) {
        // Keys are equal only when all their fields are, the match clause and the order of the
        // columns included.
        if (std::ranges::find(ours.foreign_keys, key) == ours.foreign_keys.end()) {
            const bool acts = key.on_delete != "NO ACTION" || key.on_update != "NO ACTION";
            return fmt::format("its table `{}` has the foreign key {}, which would {} inside this "
                               "write; remove it",
                               table, key_text(key),
                               acts ? "change or delete rows" : "refuse rows");
        }
    }
    for (const std::string& clause : theirs.written) {
        // Counts instead of a plain search, since equal clauses can stand on different
        // constraints: two `on conflict replace` against one of ours is 2 > 1 and is reported.
        if (std::ranges::count(theirs.written, clause) > std::ranges::count(ours.written, clause)) {
            return fmt::format("its table `{}` has {}; remove it", table, clause_text(clause));
        }
    }
    return std::nullopt;
}

std::vector<std::string> leading_words(std::string_view sql) {
    std::vector<std::string> words;
    for (Token& token : tokens_of(sql)) {
        if (token.kind != Token::Kind::Word || words.size() == 4) {
            break;
        }
        words.push_back(std::move(token.text));
        if (words.back() == "table" || words.back() == "index" || words.back() == "view" ||
            words.back() == "trigger") {
            break;
        }
    }
    return words;
}

} // namespace tavelark::core::sqlite::clauses
