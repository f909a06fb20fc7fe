// Turning the parser's result into a `Command`: the subcommand is found by
// name in table order, and each argument is taken out by its identifier, in
// declaration order.

#include "cli/argparse.hpp"
#include "cli/commands.hpp"

#include <array>
#include <functional>
#include <utility>

namespace tavelark::cli {

namespace {

using argparse::Matches;
using argparse::Value;

/// Takes values out of one level of the parse result. The first missing
/// value is remembered; later reads then yield placeholders that are never
/// used, since the conversion fails as a whole.
class Reader {
public:
    // The reader keeps a reference, so the level has to outlive it. Reading takes values out of
    // that level, which is why a converter asks for each identifier once.
    explicit Reader(Matches& matches) : matches_(matches) {}

    // A missing path comes back empty, with the error recorded for the check after the converter
    // has run.
    Path path(std::string_view id) { return Path(required<std::string>(id)); }
    // An absent argument stays `nullopt` and records no error, unlike `path`. The string is moved
    // into the path because the local copy is not needed afterwards.
    std::optional<Path> opt_path(std::string_view id) {
        auto v = optional<std::string>(id);
        return v ? std::optional<Path>(Path(std::move(*v))) : std::nullopt;
    }
    std::string text(std::string_view id) { return required<std::string>(id); }
    std::optional<std::string> opt_text(std::string_view id) { return optional<std::string>(id); }
    double f64(std::string_view id) { return required<double>(id); }
    std::optional<double> opt_f64(std::string_view id) { return optional<double>(id); }
    std::int64_t i64(std::string_view id) { return required<std::int64_t>(id); }
    std::optional<std::int64_t> opt_i64(std::string_view id) {
        return optional<std::int64_t>(id);
    }
    std::uint64_t u64(std::string_view id) { return required<std::uint64_t>(id); }
    std::optional<std::uint64_t> opt_u64(std::string_view id) {
        return optional<std::uint64_t>(id);
    }
    // The parser has already held these to their ranges.
    std::uint32_t u32(std::string_view id) {
        // The cast keeps the low 32 bits and reports nothing, so an argument read here needs a
        // declared range that ends at 4294967295 or below.
        return static_cast<std::uint32_t>(required<std::uint64_t>(id));
    }
    std::uint8_t u8(std::string_view id) {
        // With a wider declared range this would wrap silently: 300 would arrive as 44.
        return static_cast<std::uint8_t>(required<std::uint64_t>(id));
    }
    // A flag is read as a required value, so the parser has to store `false` for a flag that was
    // not given; an absent entry would fail the conversion as a missing argument.
    bool flag(std::string_view id) { return required<bool>(id); }

    [[nodiscard]] const std::optional<ConversionError>& error() const { return error_; }
    /// The level this reader takes values from.
    [[nodiscard]] Matches& level() { return matches_; }

private:
    // Builds on `optional` and turns its empty result into an error plus a placeholder. That lets
    // a converter fill its whole record in one expression without testing each argument.
    template <class T> T required(std::string_view id) {
        auto v = optional<T>(id);
        if (!v) {
            // Later misses leave the first error in place. Braced initialisers are evaluated left
            // to right, so the argument reported is the first missing one in the order the
            // converter lists them.
            if (!error_) {
                error_ = ConversionError{ConversionError::Kind::MissingArgument, std::string(id)};
            }
            return T{};
        }
        return std::move(*v);
    }

    // Empty covers two cases, an absent identifier and a value of another type, and records no
    // error for either. `required` is what turns both into a missing argument.
    template <class T> std::optional<T> optional(std::string_view id) {
        auto v = matches_.remove(id);
        if (!v) {
            return std::nullopt;
        }
        // The match is on the exact alternative, with no numeric conversion: a value stored as
        // `std::int64_t` is not found by `u64`, even when it is positive. The accessor chosen in a
        // table has to agree with the type the argument was declared with.
        if (auto* typed = std::get_if<T>(&*v)) {
            return std::move(*typed);
        }
        // A value of another type than declared: the description and the
        // records disagree, which is as good as missing.
        return std::nullopt;
    }

    Matches& matches_;
    // Set by `required` alone, and read once the converter has returned.
    std::optional<ConversionError> error_;
};

// A `std::function` rather than a plain function pointer, because the converters for nested sets
// capture the error variable of `Command::from_arg_matches_mut`.
template <class Variant> using Converter = std::function<Variant(Reader&)>;

/// Finds the subcommand of `matches` among `table` (name, converter) in
/// order and converts it; the three failures of the conversion.
template <class Variant, std::size_t N>
std::expected<Variant, ConversionError>
convert_set(Matches& matches, const std::array<std::pair<std::string_view, Converter<Variant>>, N>& table) {
    // Checked before the table, so that an absent subcommand is reported as missing and not as an
    // unknown name.
    if (!matches.subcommand) {
        return std::unexpected(ConversionError{ConversionError::Kind::MissingSubcommand, {}});
    }
    for (const auto& [name, convert] : table) {
        // Names are compared exactly, including case, and the first equal entry wins, so a
        // duplicate further down the table would be unreachable.
        if (name == matches.subcommand_name) {
            // The reader works on the subcommand's own level, so identifiers such as `store` or
            // `out` can be reused by different subcommands without clashing.
            Reader reader(*matches.subcommand);
            Variant value = convert(reader);
            // The value may contain placeholders at this point. It must not leave the function
            // before this check has passed.
            if (reader.error()) {
                return std::unexpected(*reader.error());
            }
            return value;
        }
    }
    // Reached when no entry has the chosen name, for example when a subcommand is declared to the
    // parser but has no row in the table.
    return std::unexpected(
        ConversionError{ConversionError::Kind::InvalidSubcommand, matches.subcommand_name});
}

/// Converts a nested set inside the reader's level (the chosen subcommand of
/// `telemetry`, `models` or `shots`).
template <class Variant, std::size_t N>
Variant nested(Reader& outer,
               const std::array<std::pair<std::string_view, Converter<Variant>>, N>& table,
               std::optional<ConversionError>& error) {
    // The outer reader already stands on the level of `telemetry`, `models` or `shots`, so the
    // subcommand looked up here is the second word, such as `compare` in `shots compare`.
    auto converted = convert_set<Variant>(outer.level(), table);
    if (!converted) {
        // A converter returns a plain value and has no way to fail, so the error leaves through
        // this reference. The default value returned next is a filler that the caller must discard
        // once `error` is set.
        error = converted.error();
        return Variant{};
    }
    return std::move(*converted);
}

using T = TelemetryCommand;
// The array size has to equal the number of rows. An extra row does not compile, but a size that
// is too large does: it leaves trailing entries with an empty name and an empty function.
const std::array<std::pair<std::string_view, Converter<T>>, 12> telemetry_table{{
    {"status", [](Reader& r) -> T { return TelemetryStatusArgs{r.opt_path("store")}; }},
    {"import",
     [](Reader& r) -> T { return TelemetryImportArgs{r.opt_path("store"), r.opt_path("dir")}; }},
    {"list", [](Reader& r) -> T { return TelemetryListArgs{r.opt_path("store"), r.u64("limit")}; }},
    {"show",
     [](Reader& r) -> T { return TelemetryShowArgs{r.i64("session"), r.opt_path("store")}; }},
    {"export",
     [](Reader& r) -> T {
         // The number is cast to the enum unchecked, so the values the parser can store for `what`
         // have to be the underlying values of `ExportWhat`.
         return TelemetryExportArgs{static_cast<ExportWhat>(r.u64("what")), r.opt_i64("session"),
                                    r.u64("limit"), r.opt_path("out"), r.opt_path("store")};
     }},
    {"problems",
     [](Reader& r) -> T {
         // The difficulty is a number here, whereas `chart-check`, `review` and `dossier` take it
         // as text. Values are matched to the record by position, so the order of these calls must
         // follow the order of its fields.
         return TelemetryProblemsArgs{r.text("chart_hash"),     r.u8("difficulty"),
                                      r.u32("min_samples"),     r.f64("max_hit_rate"),
                                      r.u64("limit"),           r.opt_path("store")};
     }},
    {"generators",
     [](Reader& r) -> T {
         return TelemetryGeneratorsArgs{r.opt_text("genre"), r.u8("difficulty"),
                                        r.opt_path("store")};
     }},
    {"calibration",
     [](Reader& r) -> T {
         return TelemetryCalibrationArgs{r.opt_u64("player"), r.u32("min_hits"),
                                         r.opt_path("store")};
     }},
    {"input", [](Reader& r) -> T { return TelemetryInputArgs{r.opt_path("store")}; }},
    {"context",
     [](Reader& r) -> T {
         return TelemetryContextArgs{r.path("library"), r.flag("all"), r.opt_path("store")};
     }},
    {"music",
     [](Reader& r) -> T { return TelemetryMusicArgs{r.u32("min_judged"), r.opt_path("store")}; }},
    {"bench",
     [](Reader& r) -> T {
         return TelemetryBenchArgs{r.u64("sessions"), r.u64("notes"), r.u64("charts"),
                                   r.opt_path("store"), r.flag("keep")};
     }},
}};

using M = ModelsAction;
const std::array<std::pair<std::string_view, Converter<M>>, 4> models_table{{
    {"list", [](Reader&) -> M { return ModelsListArgs{}; }},
    {"install", [](Reader& r) -> M { return ModelsInstallArgs{r.text("id")}; }},
    {"verify", [](Reader& r) -> M { return ModelsVerifyArgs{r.text("id")}; }},
    {"remove", [](Reader& r) -> M { return ModelsRemoveArgs{r.text("id")}; }},
}};

using S = ShotsAction;
const std::array<std::pair<std::string_view, Converter<S>>, 1> shots_table{{
    {"compare",
     [](Reader& r) -> S {
         return ShotsCompareArgs{r.path("reference"), r.path("new"), r.f64("max_share")};
     }},
}};

} // namespace

// `name` holds the subcommand as typed for an invalid one and the argument's identifier for a
// missing one; for a missing subcommand it is empty and left out of the text.
std::string ConversionError::message() const {
    switch (kind) {
    case Kind::MissingSubcommand:
        return "a subcommand is required but one was not provided";
    case Kind::InvalidSubcommand:
        return "the subcommand '" + name + "' wasn't recognized";
    case Kind::MissingArgument:
        return "the following required argument was not provided: " + name;
    }
    return {};
}

// Consumes the parse result: values are taken out as they are converted, so `matches` should not
// be converted a second time. Either a complete command or a single error comes back.
std::expected<Command, ConversionError> Command::from_arg_matches_mut(argparse::Matches& matches) {
    using V = Command::Variant;
    // The nested sets report through `nested_error`, which wins over the
    // outer reader's (the outer level of a nested set has no arguments).
    std::optional<ConversionError> nested_error;
    // The table is local, unlike the nested ones, because the `shots`, `telemetry` and `models`
    // converters capture `nested_error` by reference. A static table would keep a reference to a
    // variable that is gone after the first call.
    const std::array<std::pair<std::string_view, Converter<V>>, 31> table{{
        {"analyze", [](Reader& r) -> V { return AnalyzeArgs{r.path("song"), r.opt_path("json")}; }},
        {"generate",
         [](Reader& r) -> V {
             return GenerateArgs{r.path("song"), r.opt_text("title"), r.text("artist"),
                                 r.opt_path("out")};
         }},
        {"validate", [](Reader& r) -> V { return ValidateArgs{r.path("chart")}; }},
        {"inspect", [](Reader& r) -> V { return InspectArgs{r.path("chart")}; }},
        {"study", [](Reader& r) -> V { return StudyArgs{r.path("folder"), r.path("lead")}; }},
        {"chart-check",
         [](Reader& r) -> V {
             return ChartCheckArgs{r.path("song"),    r.path("chart"),    r.text("difficulty"),
                                   r.opt_f64("from"), r.opt_f64("secs"), r.opt_path("out")};
         }},
        {"shots",
         [&](Reader& r) -> V {
             return ShotsArgs{nested(r, shots_table, nested_error)};
         }},
        {"telemetry",
         [&](Reader& r) -> V {
             return TelemetryArgs{nested(r, telemetry_table, nested_error)};
         }},
        {"library",
         [](Reader& r) -> V {
             return LibraryArgs{r.path("root"),          r.flag("dry_run"),
                                r.opt_path("index"),     r.opt_path("backfill"),
                                r.opt_path("store"),     r.flag("duplicates"),
                                r.flag("catalogue")};
         }},
        {"context", [](Reader& r) -> V { return ContextArgs{r.path("path"), r.flag("all")}; }},
        {"review",
         [](Reader& r) -> V {
             return ReviewArgs{r.path("chart"),           r.text("difficulty"),
                               r.opt_path("telemetry_dir"), r.u64("min_sessions"),
                               r.flag("include_autopilot"), r.opt_path("directives")};
         }},
        {"dossier",
         [](Reader& r) -> V {
             return DossierArgs{r.path("chart"),           r.text("difficulty"),
                                r.opt_path("telemetry_dir"), r.u64("min_sessions"),
                                r.flag("include_autopilot"), r.opt_path("out")};
         }},
        {"bridge",
         [](Reader& r) -> V { return BridgeArgs{r.opt_path("source"), r.opt_path("library")}; }},
        {"classic",
         [](Reader& r) -> V {
             // Three flags in a row have the same type, so swapping two of them would still
             // compile and silently exchange their meaning.
             return ClassicArgs{r.path("folder"), r.flag("all"), r.flag("dry_run"),
                                r.flag("twin"), r.opt_text("with")};
         }},
        {"redesign", [](Reader& r) -> V { return RedesignArgs{r.path("chart"), r.flag("all")}; }},
        {"loudness",
         [](Reader& r) -> V {
             return LoudnessArgs{r.path("path"), r.flag("all"), r.flag("write")};
         }},
        {"vocals",
         [](Reader& r) -> V {
             return VocalsArgs{r.path("path"), r.flag("all"), r.flag("force"), r.flag("status")};
         }},
        {"rename-folders",
         [](Reader& r) -> V {
             return RenameFoldersArgs{r.path("library"), r.flag("apply"), r.opt_path("map")};
         }},
        {"set-genre",
         [](Reader& r) -> V { return SetGenreArgs{r.path("chart"), r.text("genre")}; }},
        {"history",
         [](Reader& r) -> V {
             return HistoryArgs{r.text("format"),
                                r.opt_path("out"),
                                r.opt_path("file"),
                                r.opt_u64("from_ms"),
                                r.opt_u64("until_ms"),
                                r.f64("min_seconds"),
                                r.flag("exclude_practice"),
                                r.flag("exclude_autopilot"),
                                r.flag("completed_only")};
         }},
        {"sync",
         [](Reader& r) -> V {
             return SyncArgs{r.opt_text("hub"), r.flag("dry_run"), r.flag("no_models"),
                             r.opt_path("data")};
         }},
        {"players", [](Reader& r) -> V { return PlayersArgs{r.opt_text("add")}; }},
        {"stats", [](Reader& r) -> V { return StatsArgs{r.opt_text("player")}; }},
        {"awards",
         [](Reader& r) -> V { return AwardsArgs{r.opt_text("player"), r.flag("locked")}; }},
        {"demo", [](Reader& r) -> V { return DemoArgs{r.path("out_dir")}; }},
        {"decode",
         [](Reader& r) -> V { return DecodeArgs{r.path("audio"), r.opt_path("out")}; }},
        {"models",
         [&](Reader& r) -> V {
             return ModelsArgs{nested(r, models_table, nested_error)};
         }},
        {"poly",
         [](Reader& r) -> V {
             return PolyArgs{r.path("folder"), r.flag("all"), r.flag("force"), r.flag("mix")};
         }},
        {"align",
         [](Reader& r) -> V {
             return AlignArgs{r.path("audio"),       r.path("lyrics"),
                              r.opt_path("out"),     r.flag("raw"),
                              r.opt_path("vocals"),  r.text("separator"),
                              r.flag("keep_better"), r.flag("no_anchors")};
         }},
        {"lyrics-check",
         [](Reader& r) -> V {
             return LyricsCheckArgs{r.path("audio"), r.opt_path("words"), r.opt_path("out")};
         }},
        {"lyrics-eval",
         [](Reader& r) -> V {
             return LyricsEvalArgs{r.opt_path("corpus"),   r.opt_path("out"),
                                   r.opt_u64("limit"),     r.opt_text("language"),
                                   r.flag("raw"),          r.flag("anchors"),
                                   r.opt_f64("jitter"),    r.opt_f64("shift"),
                                   r.opt_f64("tolerance"), r.opt_path("vocals_dir")};
         }},
    }};
    auto converted = convert_set<V>(matches, table);
    // This test has to come first, because a nested failure looks like a success to the outer
    // conversion. For `shots` without a subcommand, `nested` stores MissingSubcommand and returns
    // a default `ShotsAction`; the outer reader has no error, so `converted` holds a `ShotsArgs`
    // built from that filler.
    if (nested_error) {
        return std::unexpected(*nested_error);
    }
    if (!converted) {
        return std::unexpected(converted.error());
    }
    return Command{std::move(*converted)};
}

} // namespace tavelark::cli
