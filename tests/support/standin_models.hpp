#pragma once

// The stand-in models that tests/standin/models.py writes into the build
// tree, registered under the names of the networks they stand in for with
// their own sizes and digests.

#include "core/sha256.hpp"
#include "ml/registry.hpp"
#include "ml/store.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tavelark::test {

#ifdef TAVELARK_TEST_BIN_DIR
/// The stand-in `file` ("mel.onnx", "tracker.onnx", …) in the build tree.
inline std::filesystem::path standin_model(std::string_view file) {
    return std::filesystem::path(TAVELARK_TEST_BIN_DIR) / "standin" / "models" / file;
}

/// A record named `name` that registers the stand-in `file` as it is.
inline ml::ModelSpec standin_spec(std::string name, std::string_view file) {
    const auto path = standin_model(file);
    const auto digest = core::sha256_file(path, ml::model_size_limit);
    EXPECT_TRUE(digest) << path;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    EXPECT_FALSE(ec) << path;
    return ml::ModelSpec{
        .name = std::move(name),
        .url = "https://127.0.0.1:1/none",
        .sha256 = digest ? *digest : std::string(),
        .license = "MIT",
        .description = "a stand-in made by the build",
        .size = ec ? 0U : static_cast<std::uint64_t>(size),
    };
}

/// Copies the stand-in `file` into the model store of the data folder
/// `data_dir` as model `name` and returns its record.
inline ml::ModelSpec install_standin(const std::filesystem::path& data_dir, std::string name,
                                     std::string_view file) {
    const auto folder = data_dir / "models" / name;
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(standin_model(file), folder / "model.onnx",
                               std::filesystem::copy_options::overwrite_existing);
    return standin_spec(std::move(name), file);
}

/// Installs the stand-in `file` as model `name` under `data_dir` and puts
/// its record in `registry` in place of the registered one.
inline void install_standin(ml::Registry& registry, const std::filesystem::path& data_dir,
                            const std::string& name, std::string_view file) {
    ml::ModelSpec* const slots[] = {&registry.wav2vec2_base_960h, &registry.beat_this_mel,
                                    &registry.beat_this_small, &registry.beat_this,
                                    &registry.basic_pitch};
    for (ml::ModelSpec* slot : slots) {
        if (slot->name == name) {
            *slot = install_standin(data_dir, name, file);
            return;
        }
    }
    ADD_FAILURE() << "no registered model `" << name << "`";
}
#endif

} // namespace tavelark::test
