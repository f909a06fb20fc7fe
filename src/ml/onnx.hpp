#pragma once

// The adapter to ONNX Runtime: every call into the engine and every
// exception it throws stays in onnx.cpp. Failures come back as one-line
// texts.

#include "ml/runtime.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tavelark::ml::onnx {

/// The process's one engine environment and its global pool of 4
/// intra-op threads.
struct Pool;

/// A loaded engine model with its declared input and output names.
struct Model;

/// The engine's environment, started on the first call: a global pool of
/// 4 intra-op threads without spinning, the engine's own log silenced. The
/// engine allows one environment per process, so it outlives every
/// runtime. Should the engine fail to start, the pool keeps its text and
/// every load fails with it; nothing is thrown.
[[nodiscard]] std::shared_ptr<const Pool> pool();

/// Loads the model file at `path` with every operator the engine knows;
/// the model runs on the global pool. Error: the engine's text, also when
/// the engine did not start.
[[nodiscard]] std::expected<std::shared_ptr<const Model>, std::string>
load(const Pool& pool, const std::filesystem::path& path);

/// The model's declared input names, in order.
[[nodiscard]] const std::vector<std::string>& input_names(const Model& model);

/// Runs `model` on `inputs`, whose names and shapes the caller has
/// checked, asking for every declared output. Errors: "input `{}`: {}",
/// the engine's run text, or "output `{}` is not a float tensor".
[[nodiscard]] std::expected<std::vector<Output>, std::string> run(const Model& model,
                                                                  std::span<const Input> inputs);

/// The engine library's own version text, as it reports it ("1.29.0").
[[nodiscard]] std::string engine_version();

} // namespace tavelark::ml::onnx
