#pragma once

// What the model users are given: which models exist and how the download
// reaches them. The program runs with `production_context()`; tests hand in
// records of their own.

#include "ml/https.hpp"
#include "ml/registry.hpp"

namespace tavelark::ml {

struct ModelContext {
    /// The registered models.
    Registry registry;
    /// The download's client options.
    HttpsOptions https;
};

/// The compiled-in registry and the client's own defaults (the system's
/// trust store, 30 s time-outs).
[[nodiscard]] inline ModelContext production_context() {
    return ModelContext{production_registry(), HttpsOptions{}};
}

} // namespace tavelark::ml
