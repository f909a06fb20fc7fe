/*
 * Collects stream output in a string and writes it to a file descriptor in larger pieces. Single
 * characters and blocks both end in xsputn, which appends to pending_ and drains once 64 KiB are
 * held or, when line buffered, once the text has a line feed; sync and the destructor drain the
 * rest. The first failure other than an interrupted write stays in error_, and from then on
 * nothing more is accepted or written.
 */
#include "cli/standard_output.hpp"

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace tavelark::cli {
namespace {

// As much as a pipe takes in one write on Linux.
constexpr std::size_t held_bytes = 64 * 1024;

} // namespace

DescriptorOutput::DescriptorOutput(int fd, bool line_buffered)
    : fd_(fd), line_buffered_(line_buffered) {
    pending_.reserve(held_bytes);
}

DescriptorOutput::~DescriptorOutput() {
    static_cast<void>(drain());
}

bool DescriptorOutput::drain() {
    std::size_t done = 0;
    // A write may take fewer bytes than offered, so done moves on by what was taken and the rest
    // is offered again; EINTR leaves done alone and simply repeats the call.
    while (!error_ && done < pending_.size()) {
        const ssize_t wrote = ::write(fd_, pending_.data() + done, pending_.size() - done);
        if (wrote < 0) {
            // errno is read right here, before any other call can change it.
            const int code = errno;
            if (code != EINTR) {
                error_ = core::OsError::from_errno(code);
            }
        } else if (wrote == 0) {
            error_ = core::OsError::of_kind(core::OsError::Kind::WriteZero);
        } else {
            done += static_cast<std::size_t>(wrote);
        }
    }
    // Cleared after a failure too, so unwritten bytes are dropped, not retried.
    pending_.clear();
    return !error_;
}

DescriptorOutput::int_type DescriptorOutput::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        return drain() ? traits_type::not_eof(c) : traits_type::eof();
    }
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

std::streamsize DescriptorOutput::xsputn(const char* s, std::streamsize n) {
    if (error_) {
        return 0;
    }
    const std::string_view text(s, static_cast<std::size_t>(n));
    pending_ += text;
    const bool line_ended = line_buffered_ && text.find('\n') != std::string_view::npos;
    if ((pending_.size() >= held_bytes || line_ended) && !drain()) {
        return 0;
    }
    return n;
}

int DescriptorOutput::sync() {
    return drain() ? 0 : -1;
}

} // namespace tavelark::cli
