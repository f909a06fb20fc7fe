/*
 * Passes on the career that `core::load_career` built, turning a roster error into an empty result
 * and a history error into a mere line on `err`.
 */
#include "cli/career_load.hpp"

#include "core/text.hpp"

#include <ostream>

namespace tavelark::cli {

std::optional<core::Career>
load_career_for_report(const std::optional<std::filesystem::path>& data_dir, std::ostream& err) {
    core::Career career = core::load_career(data_dir);
    // Tested first, so an unreadable roster leaves a history error untold.
    if (career.roster_error) {
        err << core::Outside{career.roster_error->message()} << '\n';
        return std::nullopt;
    }
    if (career.history.error) {
        err << core::Outside{career.history.error->message()} << '\n';
    }
    return career;
}

} // namespace tavelark::cli
