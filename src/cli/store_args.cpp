/*
 * Turns an optional path into an open store, or into error text. open_store picks the path and
 * opens it; opened_store prints its error on env.err and returns nothing, leaving the caller only
 * to end with 2, the value store_failure returns for errors that come later.
 */
#include "cli/store_args.hpp"

#include "telemetry/location.hpp"

#include <ostream>
#include <utility>

namespace tavelark::cli {

std::expected<OpenStore, std::string> open_store(const std::optional<std::filesystem::path>& store,
                                                 const Env& env) {
    // The data folder is consulted only when no path was given, so an explicit path works on a
    // platform without one.
    auto path = store ? store : tavelark::telemetry::default_store_path(env.data_dir);
    if (!path) {
        return std::unexpected("no data directory on this platform; pass --store");
    }
    auto opened = tavelark::telemetry::Store::open(*path);
    if (!opened) {
        return std::unexpected(opened.error().message());
    }
    return OpenStore{std::move(*opened), std::move(*path)};
}

std::optional<OpenStore> opened_store(const std::optional<std::filesystem::path>& store,
                                      const Env& env) {
    auto result = open_store(store, env);
    if (!result) {
        env.err << result.error() << '\n';
        return std::nullopt;
    }
    return std::move(*result);
}

std::uint8_t store_failure(const tavelark::telemetry::Error& error, const Env& env) {
    env.err << error.message() << '\n';
    return 2;
}

} // namespace tavelark::cli
