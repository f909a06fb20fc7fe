/*
 * Gathers stream output in one string and writes it to the descriptor through `drain`, which
 * flushes, a full buffer, line ends and destruction all share.
 */
#include "core/descriptor_output.hpp"

#include "core/file_descriptor.hpp"

#include <string_view>

namespace tavelark::core {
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
    if (!error_ && !pending_.empty()) {
        if (auto written = write_all(fd_, pending_); !written) {
            error_ = std::move(written.error());
        }
    }
    // Also cleared after a failure, so the same bytes are never sent twice.
    pending_.clear();
    return !error_;
}

// No put area is ever set, so single characters arrive here too; eof as the argument only drains.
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
    // A newline anywhere sends everything held: "a\nb" writes the "b" as well.
    const bool line_ended = line_buffered_ && text.find('\n') != std::string_view::npos;
    if ((pending_.size() >= held_bytes || line_ended) && !drain()) {
        return 0;
    }
    return n;
}

int DescriptorOutput::sync() {
    return drain() ? 0 : -1;
}

} // namespace tavelark::core
