#pragma once

// The local HTTPS server of the download tests (tests/support/https_server.py
// run by Debian's python3 with a certificate made for it), and the making of
// self-signed certificates.

#include "support/process.hpp"

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace tavelark::test {

/// Makes a self-signed certificate for IP address 127.0.0.1 with its key
/// (PEM files) through `openssl req -x509`; false when that fails.
[[nodiscard]] bool make_certificate(const std::filesystem::path& certificate,
                                    const std::filesystem::path& key);

class HttpsServer {
public:
    /// Starts a server in folder `dir` (certificate, key, request log) whose
    /// routes serve `blob` (see the script for the routes) and each of
    /// `files` under "/files/<name>". It exits by itself after `lifetime_s`.
    /// `is_running` tells whether it started.
    HttpsServer(const std::filesystem::path& dir, const std::string& blob,
                const std::map<std::string, std::filesystem::path>& files = {},
                int lifetime_s = 60);

    [[nodiscard]] bool is_running() const { return port_ > 0; }
    /// "https://127.0.0.1:{port}{route}".
    [[nodiscard]] std::string url(std::string_view route) const;
    /// The server's certificate, the one a client must trust.
    [[nodiscard]] const std::filesystem::path& certificate() const { return certificate_; }
    /// How many requests for `route` the server has received so far.
    [[nodiscard]] std::size_t requests(std::string_view route) const;

private:
    std::filesystem::path certificate_;
    std::filesystem::path log_;
    int port_ = 0;
    std::unique_ptr<BackgroundProcess> process_;
};

} // namespace tavelark::test
