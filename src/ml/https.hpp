#pragma once

// The blocking HTTPS client of the model download: one GET whose body is
// handed over piece by piece as it arrives.

#include "core/clock.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace tavelark::ml {

/// How the client connects. The defaults are the program's own; only tests
/// choose others.
struct HttpsOptions {
    /// The only certificates trusted (a PEM file); none: the system's trust
    /// store.
    std::optional<std::filesystem::path> trust_file;
    /// Longest wait for the connection, TLS included.
    std::uint32_t connect_timeout_s = 30;
    /// Longest wait for the next bytes of the response; the whole download
    /// has no time limit.
    std::uint32_t read_timeout_s = 30;
    /// Whether the usual proxy variables of the environment (https_proxy,
    /// no_proxy, ...) apply.
    bool use_environment_proxy = true;
    /// The clock the wait for the next bytes is measured on; required (the
    /// command environment's, handed over by the caller).
    core::MonotonicClock monotonic{};
};

/// Largest piece of a body handed to `BodyReceiver::piece`, in bytes.
inline constexpr std::size_t https_piece_bytes = 65536;

/// What the receiver of a body answers after each call.
enum class Flow : std::uint8_t { Go, Stop };

/// Where a response body goes.
struct BodyReceiver {
    /// The final response has begun with a status below 400: called once,
    /// at the end of its headers (for a 2xx status; otherwise before the
    /// first piece), and also when the body is empty.
    std::function<Flow()> begin;
    /// The next piece of the body, at most `https_piece_bytes` long.
    std::function<Flow(std::span<const char>)> piece;
};

/// Why a GET did not deliver its whole body.
struct HttpsFailure {
    /// The receiver answered `Stop`; `message` is then empty.
    bool stopped = false;
    /// The client's description: no connection, TLS, a time-out, a
    /// redirect it will not follow, "{final url}: status code {n}" with
    /// " (redirected from {url})" when redirected, or "cannot load
    /// `{library}`: {reason}" when the client's library cannot be loaded.
    std::string message;
};

/// Sends one GET to `url` (HTTPS only, redirects followed up to ten times
/// and only to HTTPS, certificates verified) and hands the body of the final
/// response to `receiver`. A status of 400 or above fails before `begin`.
/// Exceptions thrown by the receiver end the transfer and are passed on.
[[nodiscard]] std::expected<void, HttpsFailure>
https_get(const std::string& url, const HttpsOptions& options, const BodyReceiver& receiver);

} // namespace tavelark::ml
