#pragma once

// The one error of the analysis steps' settings checks. Each step keeps its
// settings and their `validate()` beside its code; they share this error so
// that the analyser can hand back the first refusal of any of its steps.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tavelark::audio::analysis {

/// A setting's value at the precision of its field.
using SettingValue = std::variant<std::uint64_t, std::int64_t, float, double>;

/// A setting an analysis step refuses. `field` names it the way the analyser
/// holds it: "onset.hop", "melody.min_midi", "band_weight".
struct SettingsError {
    enum class Kind : std::uint8_t {
        NotFinite,   ///< field, value: "`{field}` must be a finite number, got {value}"
        NotPositive, ///< field, value: "`{field}` must be greater than 0, got {value}"
        TooSmall,    ///< field, value, limit: "`{field}` must be at least {limit}, got {value}"
        TooLarge,    ///< field, value, limit: "`{field}` must be at most {limit}, got {value}"
        NotBelow,    ///< field, value, other, limit: "`{field}` ({value}) must be below
                     ///< `{other}` ({limit})"
        Exceeds,     ///< field, value, other, limit: "`{field}` ({value}) must not exceed
                     ///< `{other}` ({limit})"
    };
    Kind kind = Kind::NotFinite;
    std::string field;
    SettingValue value;
    SettingValue limit; ///< TooSmall, TooLarge: the bound; NotBelow, Exceeds: `other`'s value
    std::string other;  ///< NotBelow, Exceeds: the field `field` is compared with

    /// Numbers appear in their shortest form at the field's precision.
    [[nodiscard]] std::string message() const;
};

/// A setting's value as `SettingValue` holds it.
template <class T>
requires std::integral<T> || std::floating_point<T>
[[nodiscard]] SettingValue setting_value(T value) {
    if constexpr (std::floating_point<T>) {
        return value;
    } else if constexpr (std::unsigned_integral<T>) {
        return static_cast<std::uint64_t>(value);
    } else {
        return static_cast<std::int64_t>(value);
    }
}

/// Checks settings in order and keeps the first refusal, so that a step's
/// `validate()` reads as the list of its rules. Every comparison is written
/// so that a NaN fails it.
class SettingsCheck {
public:
    /// Refuses NaN and the infinities.
    template <std::floating_point T> SettingsCheck& finite(std::string_view field, T value) {
        if (!first_ && !std::isfinite(value)) {
            refuse(SettingsError::Kind::NotFinite, field, setting_value(value), {}, {});
        }
        return *this;
    }

    /// Refuses values that are not greater than 0.
    template <class T> SettingsCheck& positive(std::string_view field, T value) {
        if (!first_ && !(value > T{0})) {
            refuse(SettingsError::Kind::NotPositive, field, setting_value(value), {}, {});
        }
        return *this;
    }

    /// Refuses values below `limit`.
    template <class T> SettingsCheck& at_least(std::string_view field, T value, T limit) {
        if (!first_ && !(value >= limit)) {
            refuse(SettingsError::Kind::TooSmall, field, setting_value(value), setting_value(limit),
                   {});
        }
        return *this;
    }

    /// Refuses values above `limit`.
    template <class T> SettingsCheck& at_most(std::string_view field, T value, T limit) {
        if (!first_ && !(value <= limit)) {
            refuse(SettingsError::Kind::TooLarge, field, setting_value(value), setting_value(limit),
                   {});
        }
        return *this;
    }

    /// Refuses `value` unless it is below `other_value`, the value of `other`.
    template <class T>
    SettingsCheck& below(std::string_view field, T value, std::string_view other, T other_value) {
        if (!first_ && !(value < other_value)) {
            refuse(SettingsError::Kind::NotBelow, field, setting_value(value),
                   setting_value(other_value), other);
        }
        return *this;
    }

    /// Refuses `value` when it exceeds `other_value`, the value of `other`.
    template <class T>
    SettingsCheck& not_above(std::string_view field, T value, std::string_view other,
                             T other_value) {
        if (!first_ && !(value <= other_value)) {
            refuse(SettingsError::Kind::Exceeds, field, setting_value(value),
                   setting_value(other_value), other);
        }
        return *this;
    }

    /// Takes the first refusal of another check (a step's settings inside
    /// the analyser's).
    SettingsCheck& then(const std::expected<void, SettingsError>& other) {
        if (!first_ && !other) {
            first_ = other.error();
        }
        return *this;
    }

    /// Nothing when every check passed, else the first refusal.
    [[nodiscard]] std::expected<void, SettingsError> result() const {
        if (first_) {
            return std::unexpected(*first_);
        }
        return {};
    }

private:
    void refuse(SettingsError::Kind kind, std::string_view field, SettingValue value,
                SettingValue limit, std::string_view other) {
        first_ = SettingsError{.kind = kind,
                               .field = std::string(field),
                               .value = value,
                               .limit = limit,
                               .other = std::string(other)};
    }

    std::optional<SettingsError> first_;
};

/// Largest transform length: the transform planner counts points in an `int`.
inline constexpr std::uint64_t max_fft_size = 2147483647;

} // namespace tavelark::audio::analysis
