#pragma once

// The hub's shell script (sync/hub.sh), built into the program: the
// definitions of every command the sync runs on a hub, sent ahead of each
// one, which then calls one of them by name.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace tavelark::sync {

/// The text of sync/hub.sh without its comments: function definitions
/// only, each line ending in a line feed.
[[nodiscard]] std::string_view hub_script();

/// The call of the script's function `function` with `args`, each one
/// quoted word of the shell ("hub_take 'alpha 5' '1'").
[[nodiscard]] std::string hub_call(std::string_view function,
                                   std::initializer_list<std::string_view> args);

/// `hub_call` with the words of `args` after those of `first`.
[[nodiscard]] std::string hub_call(std::string_view function,
                                   std::initializer_list<std::string_view> first,
                                   std::span<const std::string> args);

} // namespace tavelark::sync
