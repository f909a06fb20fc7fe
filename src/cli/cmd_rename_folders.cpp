/*
 * Renames the song folders of a library after a plan made in advance, and only shows that plan
 * unless `apply` is given. The plan sorts each folder into rename, keep or skip; the counts taken
 * from it serve both the summary and the final tally. An optional map file is checked before the
 * first rename, so that a refused map leaves the library as it was.
 */
#include "chart/rename.hpp"
#include "cli/commands.hpp"
#include "core/data_stores.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <utility>

namespace tavelark::cli {

std::uint8_t run_rename_folders(const RenameFoldersArgs& args, const Env& env) {
    std::ostream& out = env.out;
    std::ostream& err = env.err;
    using chart::rename::Step;
    const auto steps = chart::rename::plan_library(args.library);
    if (!steps) {
        err << core::Outside{steps.error().message()} << '\n';
        return 2;
    }

    std::size_t renames = 0;
    std::size_t keeps = 0;
    std::size_t skips = 0;
    for (const auto& step : *steps) {
        // Skips are printed in both modes, because they need the user's attention. Renames are
        // only counted here and are listed below in a dry run.
        switch (step.kind) {
        case Step::Kind::Rename:
            ++renames;
            break;
        case Step::Kind::Keep:
            ++keeps;
            break;
        case Step::Kind::Skip:
            ++skips;
            out << fmt::format("skip    {}: {}\n", core::Outside{step.name},
                               core::Outside{step.reason});
            break;
        }
    }
    if (!args.apply) {
        for (const auto& step : *steps) {
            if (step.kind == Step::Kind::Rename) {
                out << fmt::format("{}\n     -> {}\n", core::Outside{step.name},
                                   core::Outside{step.new_name});
            }
        }
    }
    out << fmt::format("{} to rename, {} keep their name, {} skipped{}\n", renames, keeps, skips,
                       args.apply ? "" : " (dry run: --apply renames)");
    if (!args.apply) {
        return 0;
    }

    // The map is appended to as the folders are renamed: it must not be a
    // file of a song folder the plan read (nor move with one), nor land
    // under a chart name anywhere.
    std::optional<chart::CheckedOutput> map;
    // Without `--map`, `map` stays empty and is passed on like that.
    if (args.map) {
        auto checked = args.map->check(
            {.stores = core::DataStores::of(env.data_dir), .library = args.library});
        if (!checked) {
            err << core::Outside{checked.error().message()} << '\n';
            return 2;
        }
        map = std::move(*checked);
    }
    const auto failures = chart::rename::apply(
        args.library, *steps, map, [&](const chart::rename::RenameFailure& failure) {
            // A failure of kind `Appeared` is labelled as a skip; the others are labelled as
            // failures.
            const bool appeared = failure.kind == chart::rename::RenameFailure::Kind::Appeared;
            err << fmt::format("{}{}: {}\n", appeared ? "skip    " : "failed  ",
                               core::Outside{failure.name}, core::Outside{failure.message()});
        });
    // An error here concerns the run as a whole, while single folders are reported through the
    // callback. A map that cannot be opened gives 2, like a refused one.
    if (!failures) {
        err << core::Outside{failures.error().message()} << '\n';
        return failures.error().kind == chart::rename::RenameError::Kind::OpenMap ? 2 : 1;
    }
    // The planned count less the failures: 10 planned with 3 failed prints 7 renamed. Both are
    // unsigned, so this relies on there being no more failures than planned renames.
    out << fmt::format("renamed {}, failed {}\n", renames - *failures, *failures);
    return *failures != 0 ? 1 : 0;
}

} // namespace tavelark::cli
