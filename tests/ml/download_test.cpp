// The download of `ModelStore::install` against a local HTTPS server.

#include "ml/store.hpp"
#include "model_fixtures.hpp"
#include "support/clock.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::ml {
namespace {

namespace fs = std::filesystem;
using tavelark::test::HttpsServer;
using tavelark::test::TempDir;
using test::digest_of;
using test::model_bytes;
using test::spec_for;

// Sees every file created in one folder from now on.
class CreationWatch {
public:
    // A non-blocking descriptor lets `created` drain what is pending and return instead of waiting
    // for the next event.
    explicit CreationWatch(const fs::path& folder)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // The folder must exist before a watch can be put on it, so it is created here. The
        // creation of the folder itself therefore never shows up among the names.
        fs::create_directories(folder);
        ok_ = fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE) >= 0;
    }
    ~CreationWatch() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // Two copies would hold the same descriptor, and both destructors would close it.
    CreationWatch(const CreationWatch&) = delete;
    CreationWatch& operator=(const CreationWatch&) = delete;

    [[nodiscard]] bool ok() const { return ok_; }

    /// The names created since the last call.
    std::vector<std::string> created() {
        std::vector<std::string> names;
        // The bytes are read in place as `inotify_event`, so the buffer needs the alignment of
        // that type.
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            // With nothing left to read the call fails at once, as the descriptor does not block.
            // Any other failure also ends the loop with the names found so far.
            if (n <= 0) {
                return names;
            }
            // One read can return several events of different lengths. Each is a fixed header
            // followed by `len` bytes for the name, padding included, so the next event starts at
            // the header size plus `len`.
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0) {
                    names.emplace_back(event->name);
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// A port on 127.0.0.1 that nothing listens on.
int closed_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    // The port is stored in network byte order and must be turned round before it is printed into
    // a URL.
    return ntohs(address.sin_port);
}

// What already sits at the ".part" name when a download starts.
enum class PartIs : std::uint8_t { Absent, Link, Fifo };

class Download : public ::testing::Test {
protected:
    // Not a whole number of 65536-byte pieces, so that the last piece is short.
    const std::string blob = model_bytes(300007);
    const std::uint64_t size = blob.size();
    TempDir dir;
    HttpsServer server{dir.path(), blob};

    [[nodiscard]] HttpsOptions options() const {
        HttpsOptions o;
        // The server's certificate is signed by no public authority, so the client is told to
        // accept this one.
        o.trust_file = server.certificate();
        // A proxy set in the environment of the machine must not come between the test and the
        // local server.
        o.use_environment_proxy = false;
        o.monotonic = tavelark::test::steady_clock();
        return o;
    }
    [[nodiscard]] ModelStore store() const { return ModelStore{dir / "models"}; }
    // The spec describes the correct bytes whatever the route. A route that serves something else
    // therefore conflicts with the registered size or hash.
    [[nodiscard]] ModelSpec spec(const std::string& route) const {
        return spec_for("t", blob, server.url(route));
    }
    [[nodiscard]] fs::path target() const { return dir / "models" / "t" / "model.onnx"; }
    // The download is written under this name beside its target, and takes the final name only
    // once it has been checked.
    [[nodiscard]] fs::path part() const { return dir / "models" / "t" / "model.onnx.part"; }
};

// What one run of `install` left to look at: its result, the progress reports in order, and the
// names that appeared in the model's folder meanwhile.
struct Outcome {
    std::expected<fs::path, MlError> result;
    std::vector<Progress> reports;
    std::vector<std::string> created;
};

// Runs the store's `install` and records what happens around it. `on_report` may set the flag it
// is given to cancel in the middle of a download; `cancelled_from_start` sets it before the call.
Outcome install(const ModelStore& store, const ModelSpec& spec, const HttpsOptions& options,
                const std::function<void(Progress, std::atomic<bool>&)>& on_report = {},
                bool cancelled_from_start = false) {
    // The watch must be in place before the download starts, or the creation of the ".part" file
    // would be missed. Whatever a test put in the folder earlier is not recorded.
    CreationWatch watch(store.root / spec.name);
    EXPECT_TRUE(watch.ok());
    std::atomic<bool> cancel{cancelled_from_start};
    std::vector<Progress> reports;
    auto result = store.install(
        spec, options,
        [&](Progress p) {
            // The report is stored before the callback sees it, so the one that triggers a cancel
            // is in the list too.
            reports.push_back(p);
            if (on_report) {
                on_report(p, cancel);
            }
        },
        cancel);
    // The names are collected only now, after `install` has returned and its events are waiting in
    // the watch.
    return {std::move(result), std::move(reports), watch.created()};
}

TEST_F(Download, InstallsAWholeBodyInPiecesOfAtMost65536Bytes) {
    ASSERT_TRUE(server.is_running());
    for (const std::string route : {"/ok", "/chunked", "/rok"}) {
        SCOPED_TRACE(route);
        // Removing the model left by the previous route makes sure that the file found later came
        // from this one. In the first round there is nothing to remove, and that counts as success
        // as well.
        ASSERT_TRUE(store().remove(spec(route)));
        const Outcome got = install(store(), spec(route), options());
        ASSERT_TRUE(got.result) << got.result.error().message();
        EXPECT_EQ(*got.result, target());
        EXPECT_EQ(tavelark::test::read_file(target()), blob);
        EXPECT_FALSE(fs::exists(part()));
        ASSERT_GE(got.reports.size(), 2U);
        // The first report comes before any byte of the body and already gives the total, even for
        // the route that sends its body in chunks.
        EXPECT_EQ(got.reports.front(), (Progress{0, size}));
        EXPECT_EQ(got.reports.back(), (Progress{size, size}));
        for (std::size_t i = 1; i < got.reports.size(); ++i) {
            // Progress must grow with each report, so no piece is empty or reported twice. With at
            // most 65536 bytes a step, 300007 bytes need six reports or more.
            EXPECT_GT(got.reports[i].done, got.reports[i - 1].done);
            EXPECT_LE(got.reports[i].done - got.reports[i - 1].done, 65536U);
            EXPECT_EQ(got.reports[i].total, size);
        }
        EXPECT_EQ(store().status(spec(route)).kind, ModelStatus::Kind::Installed);
    }
}

TEST_F(Download, RefusesWhatIsNotTheRegisteredBytesAndLeavesNoFile) {
    ASSERT_TRUE(server.is_running());
    // Inverting each byte keeps the length and changes the hash. Only the hash can then reveal the
    // fault, and the message gives no byte counts, unlike the one for the short body.
    std::string inverted = blob;
    for (char& c : inverted) {
        c = static_cast<char>(~c);
    }
    const std::string closed = fmt::format("https://127.0.0.1:{}/ok", closed_port());
    const std::string expected = digest_of(blob);
    struct Case {
        std::string name;
        std::string url;
        MlError::Kind kind;
        std::string message; // exact; empty: only the kind's opening is checked
        // False for failures that come before the store creates the file: a bad status, redirect,
        // certificate or connection, or a ".part" name already taken.
        bool part_created = true;
        // The stalling case lowers this to 1 s, so that its time-out arrives quickly and can be
        // told from the 20 s limit on each case.
        std::uint32_t read_timeout_s = 30;
        // Makes the client accept a different certificate from the one the server shows, so the
        // connection itself must fail.
        bool other_trust = false;
        PartIs part_is = PartIs::Absent;
    };
    const std::vector<Case> cases = {
        {"one byte too many", server.url("/long"), MlError::Kind::TooLarge,
         fmt::format("download of `t` exceeded its registered size of {} bytes", size)},
        {"one byte short", server.url("/short"), MlError::Kind::DownloadMismatch,
         fmt::format("download of `t` does not match its registered hash (expected {}, found "
                     "{} ({} of {} bytes)); nothing was kept",
                     expected, digest_of(blob.substr(0, blob.size() - 1)), size - 1, size)},
        {"wrong bytes", server.url("/wrong"), MlError::Kind::DownloadMismatch,
         fmt::format("download of `t` does not match its registered hash (expected {}, found "
                     "{}); nothing was kept",
                     expected, digest_of(inverted))},
        {"not found", server.url("/404"), MlError::Kind::Download,
         fmt::format("cannot download `t`: {}: status code 404", server.url("/404")), false},
        {"redirected to not found", server.url("/r404"), MlError::Kind::Download,
         fmt::format("cannot download `t`: {}: status code 404 (redirected from {})",
                     server.url("/404"), server.url("/r404")),
         false},
        {"redirected to plain HTTP", server.url("/rhttp"), MlError::Kind::Download, "", false},
        {"a redirect loop", server.url("/loop"), MlError::Kind::Download, "", false},
        {"an untrusted certificate", server.url("/ok"), MlError::Kind::Download, "", false, 30,
         true},
        {"a closed port", closed, MlError::Kind::Download, "", false},
        {"a body that stalls", server.url("/stall"), MlError::Kind::Download,
         "cannot download `t`: read timed out: nothing received for 1 s", true, 1},
        {"the .part is a symbolic link", server.url("/ok"), MlError::Kind::Io, "", false, 30, false,
         PartIs::Link},
        {"the .part is a FIFO", server.url("/ok"), MlError::Kind::Io, "", false, 30, false,
         PartIs::Fifo},
    };
    // The symbolic link points to this file. Its content is checked afterwards, since a store that
    // followed the link would overwrite it.
    const fs::path victim = dir / "victim";
    const fs::path other_cert = dir / "other-cert.pem";
    ASSERT_TRUE(tavelark::test::make_certificate(other_cert, dir / "other-key.pem"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsOptions o = options();
        o.read_timeout_s = c.read_timeout_s;
        if (c.other_trust) {
            o.trust_file = other_cert;
        }
        ModelSpec s = spec("/");
        // Only the URL changes; name, size and hash still describe the correct bytes.
        s.url = c.url;
        // The link or FIFO has to be placed before `install` runs, and its folder must exist for
        // that. The watch starts later, so these entries do not count as created.
        fs::create_directories(part().parent_path());
        if (c.part_is == PartIs::Link) {
            tavelark::test::write_file(victim, "victim");
            fs::create_symlink(victim, part());
        } else if (c.part_is == PartIs::Fifo) {
            ASSERT_EQ(::mkfifo(part().c_str(), 0666), 0);
        }
        // A FIFO must be refused, not waited on for a reader that never comes.
        const auto started = std::chrono::steady_clock::now();
        const Outcome got = install(store(), s, o);
        // Opening a FIFO for writing normally blocks until someone reads from it. The limit is far
        // above the 1 s of the stalling case and below the default read time-out of 30 s.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        ASSERT_FALSE(got.result);
        EXPECT_EQ(got.result.error().kind, c.kind) << got.result.error().message();
        // This holds for the body with one byte too many as well: the extra byte is never reported
        // as progress.
        for (const Progress& p : got.reports) {
            EXPECT_LE(p.done, p.total);
        }
        if (!c.message.empty()) {
            EXPECT_EQ(got.result.error().message(), c.message);
        } else if (c.kind == MlError::Kind::Io) {
            // An error from the file system opens with the path it concerns; the others open with
            // the name of the model.
            EXPECT_TRUE(got.result.error().message().starts_with(part().string() + ": "))
                << got.result.error().message();
        } else {
            EXPECT_TRUE(got.result.error().message().starts_with("cannot download `t`: "))
                << got.result.error().message();
        }
        EXPECT_FALSE(fs::exists(target()));
        // Nothing may remain at the temporary name, not even the link or FIFO that was there
        // before. As `exists` follows links and the victim still exists, a link left behind would
        // be noticed.
        EXPECT_FALSE(fs::exists(part()));
        if (c.part_is == PartIs::Link) {
            EXPECT_EQ(tavelark::test::read_file(victim), "victim");
        }
        if (c.part_created) {
            // Exactly one file was created, and under the temporary name, so the wrong bytes never
            // stood under the final one.
            EXPECT_EQ(got.created, std::vector<std::string>{"model.onnx.part"});
        } else {
            EXPECT_TRUE(got.created.empty());
            // Progress starts only once there is a file to write to.
            EXPECT_TRUE(got.reports.empty());
        }
    }
}

TEST_F(Download, StopsWhenCancelledBeforeTheStartOrAtTheFirstOrLastReport) {
    ASSERT_TRUE(server.is_running());
    struct Case {
        std::string name;
        bool from_start;
        std::function<bool(Progress)> cancel_at;
        // Nothing of the body is taken after the (0, size) report.
        bool stops_at_the_start;
    };
    // At the last report all bytes have arrived, yet a cancel still wins: the model must not be
    // installed. The first case leaves `cancel_at` empty, which is why it is tested before it is
    // called.
    const std::vector<Case> cases = {
        {"before the start", true, {}, true},
        {"at the first report", false, [](Progress p) { return p.done == 0; }, true},
        {"at the last report", false, [](Progress p) { return p.done == p.total; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server counts over the whole test, so only the difference made by this case is
        // compared.
        const std::size_t requests = server.requests("/ok");
        const Outcome got = install(
            store(), spec("/ok"), options(),
            [&](Progress p, std::atomic<bool>& cancel) {
                if (c.cancel_at && c.cancel_at(p)) {
                    cancel = true;
                }
            },
            c.from_start);
        ASSERT_FALSE(got.result);
        EXPECT_EQ(got.result.error().message(), "download of `t` cancelled");
        // Even a cancel set beforehand lets one request go out, because the flag is first looked
        // at when the response begins. More than one would mean a retry.
        EXPECT_EQ(server.requests("/ok"), requests + 1);
        EXPECT_EQ(got.created, std::vector<std::string>{"model.onnx.part"});
        if (c.stops_at_the_start) {
            // The start report is still made after a cancel, but no piece of the body follows it.
            EXPECT_EQ(got.reports, std::vector<Progress>{(Progress{0, size})});
        }
        EXPECT_FALSE(fs::exists(part()));
        EXPECT_FALSE(fs::exists(target()));
    }
}

TEST_F(Download, ACancelBeforeTheStartNeedsNoBodyByte) {
    ASSERT_TRUE(server.is_running());
    // The server sends the headers and then nothing for a minute: the cancel
    // must be seen at the start of the response, not after a read time-out.
    HttpsOptions o = options();
    // The limit of 5 s below is half of this time-out, so a run that ended through the time-out
    // would fail the test.
    o.read_timeout_s = 10;
    const std::size_t requests = server.requests("/late");
    const auto started = std::chrono::steady_clock::now();
    // No callback is passed, so the flag set from the start is what stops this download.
    const Outcome got = install(store(), spec("/late"), o, {}, true);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_FALSE(got.result);
    EXPECT_EQ(got.result.error().message(), "download of `t` cancelled");
    EXPECT_EQ(server.requests("/late"), requests + 1);
    EXPECT_EQ(got.reports, std::vector<Progress>{(Progress{0, size})});
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(target()));
}

TEST_F(Download, ReportsTheFileSystemsRefusals) {
    ASSERT_TRUE(server.is_running());
    {
        SCOPED_TRACE("the store's root is a file");
        tavelark::test::write_file(dir / "rootfile", "x");
        const ModelStore store{dir / "rootfile"};
        // The store is called directly here. The helper would first try to create a folder below
        // the root, which throws when the root is a file.
        const auto got = store.install(
            spec("/ok"), options(), [](Progress) {}, false);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, MlError::Kind::Io);
        // The error names the model's folder, the first path that cannot be made below a plain
        // file.
        EXPECT_EQ(got.error().message(),
                  (dir / "rootfile" / "t").string() + ": Not a directory (os error 20)");
    }
    {
        SCOPED_TRACE("the target is a directory");
        // A file cannot be renamed onto a directory, so the last step of the install fails after
        // the whole body was received and checked.
        fs::create_directories(target() / "inside");
        const std::atomic<bool> cancel{false};
        const auto got = store().install(
            spec("/ok"), options(), [](Progress) {}, cancel);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, MlError::Kind::Io);
        EXPECT_TRUE(got.error().message().starts_with(target().string() + ": "))
            << got.error().message();
        // The checked download stays under its temporary name.
        EXPECT_EQ(tavelark::test::read_file(part()), blob);
        // Both are cleared away so that the next block starts with neither a target nor a
        // temporary file.
        fs::remove_all(target());
        fs::remove(part());
    }
    {
        SCOPED_TRACE("a damaged model and a wrong download");
        tavelark::test::write_file(target(), "damaged");
        const Outcome got = install(store(), spec("/wrong"), options());
        ASSERT_FALSE(got.result);
        EXPECT_EQ(got.result.error().kind, MlError::Kind::DownloadMismatch);
        // A failed download must not touch what stands at the target, even if that is damaged
        // itself. The old file is replaced only by bytes that passed the check.
        EXPECT_EQ(tavelark::test::read_file(target()), "damaged");
        EXPECT_FALSE(fs::exists(part()));
        // A good download then replaces it.
        const Outcome again = install(store(), spec("/ok"), options());
        ASSERT_TRUE(again.result) << again.result.error().message();
        EXPECT_EQ(tavelark::test::read_file(target()), blob);
    }
}

} // namespace
} // namespace tavelark::ml
