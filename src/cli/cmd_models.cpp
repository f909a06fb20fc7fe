/*
 * Lists, installs, verifies and removes the models the registry knows, in a local store. The three
 * actions on one model share a start that finds both the store and the model's record, and then
 * hand the work to the store. Results go to standard output, errors and download progress to
 * standard error. A missing store or unknown model gives 2, a failed action 1.
 */
#include "cli/commands.hpp"
#include "core/overloaded.hpp"
#include "core/text.hpp"
#include "ml/store.hpp"

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <ostream>

namespace tavelark::cli {

namespace {

constexpr std::uint8_t cannot_start = 2;
constexpr std::uint8_t failed = 1;

// The store and the record that `install`, `verify` and `remove` need: each
// missing one is named, both when both are missing.
struct Target {
    // The store is a copy, but `spec` refers into the registry held by `Env`, so a target must not
    // outlive that registry.
    ml::ModelStore store;
    const ml::ModelSpec& spec;
};

// `unknown_message` is a format string read at run time, so the compiler does not check it. It may
// hold one placeholder, for the id; a malformed one throws.
std::optional<Target> common_start(const Env& env, const std::string& id,
                                   std::string_view unknown_message) {
    const auto store = ml::require_store(env.model_store);
    if (!store) {
        env.err << core::Outside{store.error().message()} << '\n';
    }
    const ml::ModelSpec* spec = env.models.registry.spec(id);
    if (spec == nullptr) {
        env.err << fmt::format(fmt::runtime(unknown_message), core::Outside{id}) << '\n';
    }
    // Tested only after both lookups, so that a user with two problems sees both at once.
    if (!store || spec == nullptr) {
        return std::nullopt;
    }
    return Target{*store, *spec};
}

// `Damaged` leaves the switch and shares the last return with any value outside the enum, so an
// unforeseen state is never shown as installed.
std::string_view state_text(const ml::ModelStatus& status) {
    switch (status.kind) {
    case ml::ModelStatus::Kind::Installed:
        return "installed";
    case ml::ModelStatus::Kind::Missing:
        return "not installed";
    case ml::ModelStatus::Kind::Damaged:
        break;
    }
    return "DAMAGED \u2014 install again";
}

// The state is only shown: missing or damaged models still give 0. Sizes are in decimal megabytes,
// so 25,400,000 bytes prints as 25.4 MB.
std::uint8_t list(const Env& env) {
    const auto store = ml::require_store(env.model_store);
    if (!store) {
        env.err << core::Outside{store.error().message()} << '\n';
        return cannot_start;
    }
    env.out << fmt::format("store: {}\n", core::Outside{store->root});
    for (const ml::ModelSpec* spec : env.models.registry.all()) {
        env.out << fmt::format("{:<28} {:>9.1f} MB  {:<12} {}  [{}]\n", spec->name,
                               static_cast<double>(spec->size) / 1e6, spec->license,
                               state_text(store->status(*spec)), spec->description);
    }
    return 0;
}

// Prints the download's progress in whole percent, at each multiple of 5
// that a report lands on exactly, once each.
class PercentLines {
public:
    explicit PercentLines(std::ostream& err) : err_(err) {}

    void report(ml::Progress progress) {
        // An empty total counts as finished, which avoids a division by zero. Otherwise the
        // division rounds down: 355 of 1000 gives 0 * 100 + 355 * 100 / 1000 = 35, which is
        // printed. A jump from 34 to 36 prints nothing for 35.
        const std::uint64_t percent =
            progress.total == 0 ? 100
                                : progress.done / progress.total * 100 +
                                      progress.done % progress.total * 100 / progress.total;
        // `last_` starts empty and so differs from every number, which lets the line for 0 %
        // through. Later it holds back repeats, as many reports can fall within the same percent.
        if (percent % 5 == 0 && percent != last_) {
            err_ << fmt::format("  {:>3} %\n", percent);
            last_ = percent;
        }
    }

private:
    std::ostream& err_;
    std::optional<std::uint64_t> last_;
};

std::uint8_t install(const Env& env, const std::string& id) {
    const auto target = common_start(env, id,
                                     "unknown model `{}` \u2014 `models list` names the "
                                     "ones this build knows");
    if (!target) {
        return cannot_start;
    }
    const ml::ModelSpec& spec = target->spec;
    // Only an intact model ends the command here; a damaged one goes on to be downloaded again.
    // The size announced below is cut to whole megabytes, so 25,400,000 bytes reads as 25 MB.
    if (target->store.status(spec).kind == ml::ModelStatus::Kind::Installed) {
        env.out << fmt::format("`{}` is already installed and intact\n", spec.name);
        return 0;
    }
    // Out before the progress lines, also when both streams share a pipe.
    env.out << fmt::format("downloading `{}` ({} MB, {}) from {}\n", spec.name, spec.size / 1000000,
                           spec.license, spec.url)
            << std::flush;
    PercentLines lines(env.err);
    const std::atomic<bool> never_cancelled{false};
    // A copy, so that the clock set here does not alter the options held in `env`.
    ml::HttpsOptions https = env.models.https;
    https.monotonic = env.monotonic;
    const auto installed = target->store.install(
        spec, https, [&lines](ml::Progress p) { lines.report(p); }, never_cancelled);
    if (!installed) {
        env.err << core::Outside{installed.error().message()} << '\n';
        return failed;
    }
    env.out << fmt::format("installed `{}` at {}\n", spec.name, core::Outside{*installed});
    return 0;
}

// A model that does not pass the store's check gives 1, which a script can tell from the 2 of a
// missing store or unknown id.
std::uint8_t verify(const Env& env, const std::string& id) {
    const auto target = common_start(env, id, "unknown model `{}`");
    if (!target) {
        return cannot_start;
    }
    const auto intact = target->store.verify(target->spec);
    if (!intact) {
        env.err << core::Outside{intact.error().message()} << '\n';
        return failed;
    }
    env.out << fmt::format("`{}` is intact: {}\n", target->spec.name, core::Outside{*intact});
    return 0;
}

std::uint8_t remove(const Env& env, const std::string& id) {
    const auto target = common_start(env, id, "unknown model `{}`");
    if (!target) {
        return cannot_start;
    }
    if (auto removed = target->store.remove(target->spec); !removed) {
        env.err << core::Outside{removed.error().message()} << '\n';
        return failed;
    }
    env.out << fmt::format("removed `{}`\n", target->spec.name);
    return 0;
}

} // namespace

// There is no catch-all among the handlers, so a new action without its own does not compile.
std::uint8_t run_models(const ModelsArgs& args, const Env& env) {
    return std::visit(core::Overloaded{
                          [&](const ModelsListArgs&) { return list(env); },
                          [&](const ModelsInstallArgs& a) { return install(env, a.id); },
                          [&](const ModelsVerifyArgs& a) { return verify(env, a.id); },
                          [&](const ModelsRemoveArgs& a) { return remove(env, a.id); },
                      },
                      args.action);
}

} // namespace tavelark::cli
