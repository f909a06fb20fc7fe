#include "core/replace.hpp"

#include "core/file_descriptor.hpp"
#include "core/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace tavelark::core {

std::expected<FileDescriptor, OsError> create_temporary(const std::filesystem::path& temp) {
    // The temporary name is the program's own: a link or a FIFO planted
    // there is refused, never written through.
    return open_for_writing(temp, O_WRONLY | O_CREAT | O_TRUNC, Links::Refuse);
}

std::expected<void, OsError> replace_keeping_temporary(const std::filesystem::path& target,
                                                       const std::filesystem::path& temp,
                                                       std::string_view bytes) {
    return replace_through(target, temp, bytes, false, FailedRename::KeepTemporary);
}

std::expected<void, OsError> replace_through(const std::filesystem::path& target,
                                             const std::filesystem::path& temp,
                                             std::string_view bytes, bool create_parents,
                                             FailedRename failed_rename) {
    if (create_parents && target.has_parent_path()) {
        if (auto made = make_directories(target.parent_path()); !made) {
            return made;
        }
    }
    auto file = create_temporary(temp);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    if (auto written = file->write_all(bytes); !written) {
        return std::unexpected(written.error().with_path(temp));
    }
    if (auto closed = file->close(); !closed) {
        return std::unexpected(closed.error().with_path(temp));
    }
    auto renamed = rename_over(temp, target);
    if (!renamed && failed_rename == FailedRename::RemoveTemporary) {
        ::unlink(temp.c_str());
    }
    return renamed;
}

} // namespace tavelark::core
