#include "ml/https.hpp"

#include "core/shared_library.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <string_view>

namespace tavelark::ml {

namespace {

// libcurl follows redirects without limit unless told; a loop would never
// end.
constexpr long max_redirects = 10;

// libcurl and the many libraries it brings are loaded with the first
// download rather than with the program, which most commands never need
// them for. Its name carries the version of its interface, unchanged since
// libcurl 7.16.
#ifdef __APPLE__
constexpr const char* curl_library_name = "libcurl.4.dylib";
#else
constexpr const char* curl_library_name = "libcurl.so.4";
#endif

// The libcurl functions called here. The members are named without the
// "curl_" of libcurl's own names, which its header also defines as macros.
struct CurlApi {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
};

// Loads libcurl and sets it up, once per process; later calls return the
// first call's outcome. libcurl's global set-up is not thread-safe, hence
// once.
const std::expected<CurlApi, core::SharedLibraryError>& curl_library() {
    static const std::expected<CurlApi, core::SharedLibraryError> loaded =
        []() -> std::expected<CurlApi, core::SharedLibraryError> {
        auto library = core::SharedLibrary::open(curl_library_name);
        if (!library) {
            return std::unexpected(library.error());
        }
        CurlApi api;
        for (auto taken : {library->bind("curl_global_init", api.global_init),
                           library->bind("curl_easy_init", api.easy_init),
                           library->bind("curl_easy_cleanup", api.easy_cleanup),
                           library->bind("curl_easy_setopt", api.easy_setopt),
                           library->bind("curl_easy_getinfo", api.easy_getinfo),
                           library->bind("curl_easy_perform", api.easy_perform),
                           library->bind("curl_easy_strerror", api.easy_strerror)}) {
            if (!taken) {
                return std::unexpected(taken.error());
            }
        }
        api.global_init(CURL_GLOBAL_DEFAULT);
        return api;
    }();
    return loaded;
}

struct Transfer {
    const CurlApi* api = nullptr;
    CURL* curl = nullptr;
    const BodyReceiver* receiver = nullptr;
    const core::MonotonicClock* clock = nullptr;
    std::chrono::seconds read_timeout{30};
    bool begun = false;
    bool stopped = false;
    bool timed_out = false;
    std::exception_ptr thrown;
    // When the connection last brought something, and how much body it had
    // brought by then.
    std::chrono::nanoseconds last_activity{0};
    curl_off_t last_received = 0;

    Flow begin() {
        begun = true;
        return receiver->begin();
    }
};

// libcurl pushes the body here; a return short of the whole delivery ends
// the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    try {
        if (!transfer.begun && transfer.begin() == Flow::Stop) {
            transfer.stopped = true;
            return 0;
        }
        // The receive buffer is one piece long; split anything larger all the
        // same, so that no piece ever exceeds it.
        for (std::size_t at = 0; at < length; at += https_piece_bytes) {
            const std::span piece(data + at, std::min(https_piece_bytes, length - at));
            if (transfer.receiver->piece(piece) == Flow::Stop) {
                transfer.stopped = true;
                return 0;
            }
        }
        return length;
    } catch (...) {
        transfer.thrown = std::current_exception();
        return 0;
    }
}

// The blank line that ends a header block of a 2xx response is the start of
// the final response (redirects and interim responses are 1xx and 3xx, and
// the proxy's CONNECT answer is kept from this callback): the receiver
// begins there, before any body byte, which may be long in coming.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    transfer.last_activity = (*transfer.clock)();
    const std::string_view line(data, length);
    if (transfer.begun || (line != "\r\n" && line != "\n")) {
        return length;
    }
    long status = 0;
    transfer.api->easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) {
        return length;
    }
    try {
        if (transfer.begin() == Flow::Stop) {
            transfer.stopped = true;
            return 0;
        }
        return length;
    } catch (...) {
        transfer.thrown = std::current_exception();
        return 0;
    }
}

// libcurl has no time-out per read (its low-speed limit averages over
// several seconds), so the wait for the next bytes is measured here; libcurl
// calls this at least once a second. The connection's own time-out covers
// the time until TLS is up.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::chrono::nanoseconds now = (*transfer.clock)();
    curl_off_t connected_us = 0;
    transfer.api->easy_getinfo(transfer.curl, CURLINFO_APPCONNECT_TIME_T, &connected_us);
    if (connected_us == 0 || received != transfer.last_received) {
        transfer.last_activity = now;
        transfer.last_received = received;
        return 0;
    }
    if (now - transfer.last_activity >= transfer.read_timeout) {
        transfer.timed_out = true;
        return 1;
    }
    return 0;
}

std::string status_message(const CurlApi& api, CURL* curl, const std::string& url) {
    long status = 0;
    char* final_url = nullptr;
    long redirects = 0;
    api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    api.easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &final_url);
    api.easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
    std::string text =
        fmt::format("{}: status code {}", final_url != nullptr ? final_url : url.c_str(), status);
    if (redirects > 0) {
        text += fmt::format(" (redirected from {})", url);
    }
    return text;
}

} // namespace

std::expected<void, HttpsFailure> https_get(const std::string& url, const HttpsOptions& options,
                                            const BodyReceiver& receiver) {
    const auto& loaded = curl_library();
    if (!loaded) {
        return std::unexpected(HttpsFailure{false, loaded.error().message()});
    }
    const CurlApi& api = *loaded;
    const std::unique_ptr<CURL, decltype(api.easy_cleanup)> handle(api.easy_init(),
                                                                   api.easy_cleanup);
    if (!handle) {
        return std::unexpected(HttpsFailure{false, "the HTTPS client cannot start"});
    }
    CURL* curl = handle.get();
    Transfer transfer;
    transfer.api = &api;
    transfer.curl = curl;
    transfer.receiver = &receiver;
    transfer.clock = &options.monotonic;
    transfer.last_activity = options.monotonic();
    transfer.read_timeout = std::chrono::seconds(options.read_timeout_s);
    char error_text[CURL_ERROR_SIZE] = {};
    api.easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    api.easy_setopt(curl, CURLOPT_URL, url.c_str());
    // What keeps the download on verified HTTPS: a libcurl that refuses any
    // of these would fetch on weaker terms, so its refusal ends the request.
    const auto refused = [&](CURLcode code) -> std::expected<void, HttpsFailure> {
        return std::unexpected(HttpsFailure{
            false, fmt::format("the HTTPS client refused a setting: {}", api.easy_strerror(code))});
    };
    if (const CURLcode code = api.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
        code != CURLE_OK) {
        return refused(code);
    }
    api.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    if (const CURLcode code = api.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        code != CURLE_OK) {
        return refused(code);
    }
    if (const CURLcode code = api.easy_setopt(curl, CURLOPT_MAXREDIRS, max_redirects);
        code != CURLE_OK) {
        return refused(code);
    }
    api.easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    api.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    api.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.trust_file) {
        if (const CURLcode code =
                api.easy_setopt(curl, CURLOPT_CAINFO, options.trust_file->c_str());
            code != CURLE_OK) {
            return refused(code);
        }
        // Debian's libcurl also looks in /etc/ssl/certs unless told not to.
        if (const CURLcode code = api.easy_setopt(curl, CURLOPT_CAPATH, nullptr);
            code != CURLE_OK) {
            return refused(code);
        }
    }
    if (!options.use_environment_proxy) {
        api.easy_setopt(curl, CURLOPT_PROXY, "");
    }
    api.easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    api.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout_s));
    api.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    api.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
    api.easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    api.easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    api.easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    api.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(https_piece_bytes));
    api.easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    api.easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

    const CURLcode code = api.easy_perform(curl);
    if (transfer.thrown) {
        std::rethrow_exception(transfer.thrown);
    }
    if (transfer.stopped) {
        return std::unexpected(HttpsFailure{true, {}});
    }
    if (transfer.timed_out) {
        return std::unexpected(
            HttpsFailure{false, fmt::format("read timed out: nothing received for {} s",
                                            options.read_timeout_s)});
    }
    if (code == CURLE_HTTP_RETURNED_ERROR) {
        return std::unexpected(HttpsFailure{false, status_message(api, curl, url)});
    }
    if (code != CURLE_OK) {
        const std::string text = error_text[0] != '\0' ? error_text : api.easy_strerror(code);
        return std::unexpected(HttpsFailure{false, text});
    }
    // An empty body never reached the callback: its response began all the
    // same.
    if (!transfer.begun && transfer.begin() == Flow::Stop) {
        return std::unexpected(HttpsFailure{true, {}});
    }
    return {};
}

} // namespace tavelark::ml
