#include "cli/commands.hpp"
#include "core/png.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <utility>

namespace tavelark::cli {
namespace {

namespace fs = std::filesystem;
using core::png::Difference;

std::string box_text(const Difference& d) {
    if (!d.any) {
        return {};
    }
    return fmt::format(", in x {}..{} y {}..{}", d.min_x, d.max_x, d.min_y, d.max_y);
}

// The last named component of the reference path: a trailing "/" or "/."
// does not hide it ("shots/a.png/" is a.png), while a root, "." and ".."
// name no file.
constexpr core::PathLabelRule reference_label{.dot = core::PathLabelRule::Dot::PassedOver,
                                              .unnamed = core::PathLabelRule::Unnamed::Empty,
                                              .bytes = core::PathLabelRule::Bytes::Replaced};

struct Pair {
    fs::path reference;
    fs::path fresh;
};

struct Listing {
    std::string name; // as shown and sorted: invalid UTF-8 replaced
    fs::path raw;     // the entry's own bytes, to open the very file listed
};

// The pairs of a folder comparison, or nothing when the folder cannot be
// listed. Names are sorted by their shown text, but the files are opened by
// their own bytes, so a name that is not valid UTF-8 still finds its file.
std::optional<std::vector<Pair>> folder_pairs(const fs::path& reference, const fs::path& fresh) {
    std::error_code ec;
    fs::directory_iterator it(reference, ec);
    if (ec) {
        return std::nullopt;
    }
    std::vector<Listing> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        const fs::path raw = it->path().filename();
        std::string name = core::lossy_utf8(raw.native());
        if (name.size() < 4) {
            continue;
        }
        std::string tail = name.substr(name.size() - 4);
        std::transform(tail.begin(), tail.end(), tail.begin(), [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        });
        if (tail == ".png") {
            names.push_back({std::move(name), raw});
        }
    }
    std::sort(names.begin(), names.end(), [](const Listing& a, const Listing& b) {
        return a.name != b.name ? a.name < b.name : a.raw.native() < b.raw.native();
    });
    std::vector<Pair> pairs;
    pairs.reserve(names.size());
    for (const auto& n : names) {
        pairs.push_back({reference / n.raw, fresh / n.raw});
    }
    return pairs;
}

std::uint8_t compare_shots(const fs::path& reference, const fs::path& fresh, double max_share,
                           std::ostream& out, std::ostream& err) {
    struct stat st {};
    const bool is_folder = ::stat(reference.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    std::vector<Pair> pairs;
    if (is_folder) {
        auto listed = folder_pairs(reference, fresh);
        if (!listed || listed->empty()) {
            err << fmt::format("{}: no PNG to compare against\n", core::Outside{reference});
            return 1;
        }
        pairs = std::move(*listed);
    } else {
        pairs.push_back({reference, fresh});
    }

    std::uint64_t failed = 0;
    for (const auto& pair : pairs) {
        const core::Outside label{core::path_label(pair.reference.native(), reference_label)};
        auto result = [&]() -> std::expected<Difference, std::string> {
            auto a = core::png::load(pair.reference);
            if (!a) {
                return std::unexpected(std::move(a.error()));
            }
            auto b = core::png::load(pair.fresh);
            if (!b) {
                return std::unexpected(std::move(b.error()));
            }
            return core::png::compare(*a, *b);
        }();
        if (!result) {
            out << fmt::format("CHANGED  {}: {}\n", label, core::Outside{result.error()});
            ++failed;
            continue;
        }
        const Difference& d = *result;
        const double share =
            d.pixels == 0 ? 0.0 : static_cast<double>(d.changed) / static_cast<double>(d.pixels);
        const bool changed = share > max_share;
        if (changed) {
            ++failed;
        }
        out << fmt::format("{:<8} {}: {} of {} pixels ({:.4f} %){}\n", changed ? "CHANGED" : "same",
                           label, d.changed, d.pixels, share * 100.0, box_text(d));
    }
    if (failed != 0) {
        err << fmt::format("{} picture(s) changed by more than {:.4f} % \u2014 look at them before "
                           "deciding\n",
                           failed, max_share * 100.0);
        return 1;
    }
    return 0;
}

} // namespace

std::uint8_t run_shots(const ShotsArgs& args, const Env& env) {
    std::ostream& out = env.out;
    std::ostream& err = env.err;
    // `compare` is the one action.
    const auto& compare = std::get<ShotsCompareArgs>(args.action);
    return compare_shots(compare.reference, compare.new_, compare.max_share, out, err);
}

} // namespace tavelark::cli
