#pragma once

// A process's standard output as its commands write it: a buffer over
// descriptor 1 that remembers why a write failed, so that the entry can say
// so once the command is done.

#include "core/os_error.hpp"

#include <optional>
#include <streambuf>
#include <string>

namespace tavelark::core {

/// A stream buffer that writes to a file descriptor with `write`, holding
/// the bytes until it is flushed, full, or (when `line_buffered`) a line
/// ends. The first failed write is kept with its errno; from then on every
/// write fails and nothing more reaches the descriptor.
class DescriptorOutput final : public std::streambuf {
public:
    DescriptorOutput(int fd, bool line_buffered);
    ~DescriptorOutput() override;
    DescriptorOutput(const DescriptorOutput&) = delete;
    DescriptorOutput& operator=(const DescriptorOutput&) = delete;

    /// The first write that failed: the errno it returned, or `WriteZero`
    /// for a write that made no progress; none while every write succeeded.
    [[nodiscard]] const std::optional<OsError>& error() const { return error_; }

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    /// Writes out what is held; false when the descriptor refused it.
    bool drain();

    int fd_;
    bool line_buffered_;
    std::string pending_;
    std::optional<OsError> error_;
};

} // namespace tavelark::core
