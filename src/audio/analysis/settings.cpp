/*
 * Words a refused setting as one sentence, chosen by the kind of refusal, with its numbers
 * formatted from their variants.
 */
#include "audio/analysis/settings.hpp"

#include <fmt/format.h>

namespace tavelark::audio::analysis {

namespace {

std::string shown(const SettingValue& value) {
    // The lambda is instantiated per alternative, so a float prints at its own precision: 0.1F
    // gives "0.1", while widened to double it would give "0.10000000149011612".
    return std::visit([](auto v) { return fmt::format("{}", v); }, value);
}

} // namespace

std::string SettingsError::message() const {
    switch (kind) {
    case Kind::NotFinite:
        return fmt::format("`{}` must be a finite number, got {}", field, shown(value));
    case Kind::NotPositive:
        return fmt::format("`{}` must be greater than 0, got {}", field, shown(value));
    case Kind::TooSmall:
        return fmt::format("`{}` must be at least {}, got {}", field, shown(limit), shown(value));
    case Kind::TooLarge:
        return fmt::format("`{}` must be at most {}, got {}", field, shown(limit), shown(value));
    case Kind::NotBelow:
        return fmt::format("`{}` ({}) must be below `{}` ({})", field, shown(value), other,
                           shown(limit));
    case Kind::Exceeds:
        return fmt::format("`{}` ({}) must not exceed `{}` ({})", field, shown(value), other,
                           shown(limit));
    }
    // Reached only if `kind` holds no enumerator; without a `default`, compilers can warn about a
    // new kind left unhandled.
    return {};
}

} // namespace tavelark::audio::analysis
