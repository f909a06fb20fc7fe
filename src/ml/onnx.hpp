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

/// Loads the model file at `path` with every operator the engine knows;
/// the model runs on the engine's global pool of 4 intra-op threads. The
/// engine's environment starts with the first load, never before: a
/// command that refuses before it has a verified model leaves the engine
/// unstarted. The environment starts with the engine's usage reports
/// switched off, so that it keeps no id of the machine and queues nothing
/// for its maker (it writes nothing to disk), without spinning threads and
/// with the engine's own log silenced. The engine allows one environment
/// per process, so it outlives every runtime. The engine's library is
/// loaded with the environment. Error: the engine's text, also when the
/// engine could not start or its library could not be loaded ("cannot load
/// `{library}`: {reason}"; every later load reports it).
[[nodiscard]] std::expected<std::shared_ptr<const Model>, std::string>
load(const std::filesystem::path& path);

/// The model's declared input names, in order.
[[nodiscard]] const std::vector<std::string>& input_names(const Model& model);

/// Runs `model` on `inputs`, whose names and shapes the caller has
/// checked, asking for every declared output. Errors: "input `{}`: {}",
/// the engine's run text, or "output `{}` is not a float tensor".
[[nodiscard]] std::expected<std::vector<Output>, std::string> run(const Model& model,
                                                                  std::span<const Input> inputs);

/// The engine library's own version text, as it reports it ("1.29.0");
/// empty when the library cannot be loaded.
[[nodiscard]] std::string engine_version();

} // namespace tavelark::ml::onnx
