#include "cli/commands.hpp"

namespace tavelark::cli {

namespace {

template <class... Fs> struct Overloaded : Fs... {
    using Fs::operator()...;
};

} // namespace

std::uint8_t run_models(const ModelsArgs& args, const Env& env) {
    std::ostream& err = env.err;
    return std::visit(
        Overloaded{
            [&](const ModelsListArgs&) { return not_available("models list", err); },
            [&](const ModelsInstallArgs&) { return not_available("models install", err); },
            [&](const ModelsVerifyArgs&) { return not_available("models verify", err); },
            [&](const ModelsRemoveArgs&) { return not_available("models remove", err); },
        },
        args.action);
}

} // namespace tavelark::cli
