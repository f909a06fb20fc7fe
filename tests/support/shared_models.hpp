#pragma once

// The real model files that lie beside the project, for the tests that need
// a registered model's exact bytes.

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace tavelark::test {

inline constexpr std::string_view basic_pitch_absent =
    "the Basic Pitch model is not at ../shared/models/basic-pitch/model.onnx";

#ifdef TAVELARK_SOURCE_DIR
/// The Basic Pitch file at ../shared/models/basic-pitch/model.onnx beside
/// the source tree, or beside one of its ancestors (a worktree lies deeper
/// than the project it belongs to); none when there is none.
inline std::optional<std::filesystem::path> basic_pitch_file() {
    std::filesystem::path dir = std::filesystem::path(TAVELARK_SOURCE_DIR).lexically_normal();
    for (;;) {
        const auto candidate = dir.parent_path() / "shared/models/basic-pitch/model.onnx";
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec)) {
            return candidate;
        }
        if (dir.parent_path() == dir || dir.parent_path().empty()) {
            return std::nullopt;
        }
        dir = dir.parent_path();
    }
}
#endif

} // namespace tavelark::test
