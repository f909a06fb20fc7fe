#include "cli/telemetry.hpp"

#include <utility>

namespace tavelark::cli::telemetry {

std::optional<std::filesystem::path> default_store_path(const Env& env) {
    if (!env.data_dir) {
        return std::nullopt;
    }
    return *env.data_dir / "telemetry.db";
}

std::optional<std::filesystem::path> default_jsonl_dir(const Env& env) {
    if (!env.data_dir) {
        return std::nullopt;
    }
    return *env.data_dir / "telemetry";
}

std::expected<OpenStore, std::string> open(const std::optional<std::filesystem::path>& store,
                                           const Env& env) {
    auto path = store ? store : default_store_path(env);
    if (!path) {
        return std::unexpected("no data directory on this platform; pass --store");
    }
    auto opened = tavelark::telemetry::Store::open(*path);
    if (!opened) {
        return std::unexpected(opened.error().message());
    }
    return OpenStore{std::move(*opened), std::move(*path)};
}

} // namespace tavelark::cli::telemetry
