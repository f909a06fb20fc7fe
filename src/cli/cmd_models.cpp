#include "cli/commands.hpp"
#include "core/overloaded.hpp"

namespace tavelark::cli {

std::uint8_t run_models(const ModelsArgs& args, const Env& env) {
    std::ostream& err = env.err;
    return std::visit(
        core::Overloaded{
            [&](const ModelsListArgs&) { return not_available("models list", err); },
            [&](const ModelsInstallArgs&) { return not_available("models install", err); },
            [&](const ModelsVerifyArgs&) { return not_available("models verify", err); },
            [&](const ModelsRemoveArgs&) { return not_available("models remove", err); },
        },
        args.action);
}

} // namespace tavelark::cli
