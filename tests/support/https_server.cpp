/*
 * Runs a Python HTTPS server as a child process for tests and counts the requests found in its
 * log. The constructor makes the certificate, writes the blob, starts the script and takes the
 * port from the first line it prints. The port stays 0 if the certificate or that line fails,
 * which is how a caller learns that the server did not start.
 */
#include "support/https_server.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <fstream>

namespace tavelark::test {

namespace fs = std::filesystem;

// The key is written without a passphrase (-nodes), so nothing has to be typed to load it. The
// address also goes into subjectAltName, because clients match an IP address there.
bool make_certificate(const fs::path& certificate, const fs::path& key) {
    // An EC key: made in milliseconds, where RSA keys take a noticeable time.
    const auto made = run_process(
        "openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key.string(), "-out", certificate.string(), "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    if (made.status != 0) {
        ADD_FAILURE() << "openssl req: " << made.err;
        return false;
    }
    return true;
}

HttpsServer::HttpsServer(const fs::path& dir, const std::string& blob,
                         const std::map<std::string, fs::path>& files, int lifetime_s)
    : certificate_(dir / "server-cert.pem"), log_(dir / "server-requests.log") {
    fs::create_directories(dir);
    const fs::path key = dir / "server-key.pem";
    if (!make_certificate(certificate_, key)) {
        return;
    }
    const fs::path blob_path = dir / "server-blob";
    write_file(blob_path, blob);
    std::vector<std::string> args{std::string(TAVELARK_SOURCE_DIR) +
                                      "/tests/support/https_server.py",
                                  certificate_.string(),
                                  key.string(),
                                  blob_path.string(),
                                  log_.string(),
                                  std::to_string(lifetime_s)};
    for (const auto& [name, path] : files) {
        args.push_back(name + "=" + path.string());
    }
    process_ = std::make_unique<BackgroundProcess>("/usr/bin/python3", args);
    const std::string& line = process_->first_line();
    int port = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), port);
    // The whole line must be a positive number: "8443" passes, "8443 ready" stops short of the
    // line's end, and an empty line sets ec.
    if (ec != std::errc{} || end != line.data() + line.size() || port <= 0) {
        ADD_FAILURE() << "the HTTPS server did not report its port: `" << line << "`";
        return;
    }
    port_ = port;
}

std::string HttpsServer::url(std::string_view route) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(route);
}

// Reads the log afresh on each call and counts lines equal to the entire route, so a longer route
// with the same beginning adds nothing. A log that cannot be opened counts as 0.
std::size_t HttpsServer::requests(std::string_view route) const {
    std::ifstream in(log_);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) {
        count += line == route ? 1 : 0;
    }
    return count;
}

} // namespace tavelark::test
