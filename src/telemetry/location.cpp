#include "telemetry/location.hpp"

namespace tavelark::telemetry {

std::optional<std::filesystem::path>
default_store_path(const std::optional<std::filesystem::path>& data_dir) {
    if (!data_dir) {
        return std::nullopt;
    }
    return *data_dir / "telemetry.db";
}

std::optional<std::filesystem::path>
default_jsonl_dir(const std::optional<std::filesystem::path>& data_dir) {
    if (!data_dir) {
        return std::nullopt;
    }
    return *data_dir / "telemetry";
}

} // namespace tavelark::telemetry
