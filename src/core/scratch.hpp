#pragma once

// Scratch folders for work thrown away afterwards (the separator's input and
// stems): a folder private to the user under the system temporary folder, safe
// names for a song's work folder, and unique work folders inside it that may be
// removed recursively.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavelark::core {

/// A folder private to this user under the system temporary folder `base`
/// (which must be a folder), named "{name}-{uid}": created with
/// permission 0700 when missing, and used only when it is a real folder
/// (not a symbolic link), owned by this user and closed to everyone else.
/// Work folders inside it may be removed recursively without another user
/// being able to redirect the removal through a planted link.
/// Errors: a message naming the folder and what is wrong with it.
[[nodiscard]] std::expected<std::filesystem::path, std::string>
private_temp_dir(const std::filesystem::path& base, std::string_view name);

/// Characters of a label kept in a scratch folder's name.
inline constexpr std::size_t scratch_name_chars = 64;

/// A name for a scratch folder of the song labelled `label` that is one
/// plain component whatever the label holds ("..", "/", links, other
/// scripts): every character (UTF-8 scalar) other than an ASCII letter or
/// digit becomes one "-", cut to the first 64 characters; "song" when the
/// label is empty.
[[nodiscard]] std::string safe_name(std::string_view label);

/// A new folder inside `parent` (normally a `private_temp_dir`) named
/// "{prefix}-" and six random characters, created with permission 0700 by
/// this call and by no other: two runs at the same time with the same
/// prefix each get their own. The caller removes it when done.
/// Errors: a message naming the folder and the system's error.
[[nodiscard]] std::expected<std::filesystem::path, std::string>
unique_dir_in(const std::filesystem::path& parent, std::string_view prefix);

} // namespace tavelark::core
