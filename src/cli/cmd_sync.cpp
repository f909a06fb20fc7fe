#include "cli/commands.hpp"
#include "core/data_stores.hpp"
#include "core/text.hpp"
#include "ml/store.hpp"
#include "sync/run.hpp"

#include <ostream>

namespace tavelark::cli {

std::uint8_t run_sync(const SyncArgs& args, const Env& env) {
    std::optional<std::filesystem::path> data = args.data;
    std::optional<std::filesystem::path> settings;
    if (data) {
        settings = core::settings_path(*data);
    } else {
        data = env.data_dir;
        settings = sync::default_settings_path(env.data_dir);
    }
    if (!data || !settings) {
        env.err << "sync: no data directory on this platform\n";
        return 1;
    }
    // The store of the data folder being synced, which is not the
    // environment's when `--data` names another.
    const auto store = ml::ModelStore::default_location(data);
    const sync::Options options{
        .data = *data,
        .settings = *settings,
        .hub = args.hub,
        .dry_run = args.dry_run,
        .models = !args.no_models,
        .model_store = store.value().root,
        .registry = env.models.registry,
        .check_game = true,
    };
    const sync::Surroundings around{.clock = env.now_ms,
                                    .pid = env.pid,
                                    .monotonic = env.monotonic,
                                    .sleep = env.sleep,
                                    .err = env.err,
                                    .temporary_folder = temporary_folder(env)};
    const auto report = sync::sync(options, around);
    if (!report) {
        env.err << "sync: " << core::Outside{report.error().message()} << '\n';
        return report.error().is_store_refusal() ? 2 : 1;
    }
    env.out << report->report << '\n';
    // Devices left out were named on the error stream as they were met, and
    // so was a hub lock left in place.
    return report->left_out == 0 && !report->lock_left ? 0 : 1;
}

} // namespace tavelark::cli
