#pragma once

// Song-folder names: a folder is named after its song's artist and title,
// each reduced to a slug and joined by "--". Twin folders carry a second
// chart of the same song beside the plain one; they are recognised by a
// prefix or a suffix of the folder name and by a tag at the start of the
// chart's title. All matching of prefixes, suffixes and tags is byte-exact
// and case-sensitive.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::chart {

/// The kinds of twin folder, with their fixed codes.
enum class TwinKind : std::uint8_t {
    Study = 0,   ///< folder prefix "guitar-study-"; title tag "[GS] " or "[Guitar Study] "
    Classic = 1, ///< folder prefix "classic-"; title tag "[CL] "
    Bridge = 2,  ///< folder prefix "bridge-" or suffix "--bgNN"; title tag "[BG-NN] "
    Gamerip = 3, ///< folder prefix "gamerip-" or suffix "--grNN"; title tag "[GR-NN] "
};

/// The folder-name prefix of a kind ("guitar-study-", "classic-", "bridge-",
/// "gamerip-").
[[nodiscard]] std::string_view twin_prefix(TwinKind kind) noexcept;

/// The two-letter tag of a numbered name's suffix: "gr" for Gamerip, "bg"
/// for every other kind.
[[nodiscard]] std::string_view twin_tag(TwinKind kind) noexcept;

/// `text` reduced to lower-case letters, digits and single dashes: each
/// character lower-cased (full mapping), apostrophes dropped, accented Latin
/// letters folded to ASCII ("ö" → "oe", "ß" → "ss"), letters and digits of
/// other scripts kept, every run of anything else one "-", no dash at either
/// end. May be empty.
[[nodiscard]] std::string slug(std::string_view text);

/// The song-folder base name: the artist's and the title's slugs, those not
/// empty joined by "--" (artist first), "song" when both are empty, and cut
/// to at most 94 characters (at the last dash when it lies at byte 48 or
/// later). Never empty.
[[nodiscard]] std::string song_folder_base(std::string_view artist, std::string_view title);

/// The title after a leading twin tag ("[BG-07] ", "[GR-12] ", "[GS] ",
/// "[CL] ", "[Guitar Study] "), or nothing when the title has none. A
/// numbered tag with "00" is no tag.
[[nodiscard]] std::optional<std::string_view> base_title(std::string_view title);

/// A title's numbered twin tag: its kind, its number and the title after it.
struct NumberedTitle {
    TwinKind kind = TwinKind::Bridge; ///< Bridge or Gamerip
    std::uint8_t number = 0;          ///< 1..99
    std::string_view rest;
};

/// Splits "[BG-NN] rest" (Bridge) or "[GR-NN] rest" (Gamerip), NN two ASCII
/// digits other than "00"; nothing for any other title.
[[nodiscard]] std::optional<NumberedTitle> split_numbered_title(std::string_view title);

/// The number of a name ending in "--", the kind's two-letter tag and two
/// ASCII digits other than "00" (the last "--" of the name, which may not
/// open it); nothing otherwise.
[[nodiscard]] std::optional<std::uint8_t> suffix_number(TwinKind kind, std::string_view name);

/// The twin kind a folder name shows: a kind prefix first, then a "--bgNN"
/// suffix (Bridge), then a "--grNN" suffix (Gamerip); nothing for a plain
/// folder.
[[nodiscard]] std::optional<TwinKind> kind_of_folder(std::string_view name);

/// The twin number a folder name bears for `kind`: its suffix number, else
/// the two digits (not "00") after the kind's prefix when a "-" follows
/// them ("bridge-07-anything" is 7).
[[nodiscard]] std::optional<std::uint8_t> numbered_number_of_folder(TwinKind kind,
                                                                    std::string_view name);

/// The numbered twin folder name "{base}--{tag}{number:02}", as in
/// "artist--title--bg07".
[[nodiscard]] std::string numbered_folder_name(TwinKind kind, std::string_view base,
                                               std::uint8_t number);

/// The file names of a directory's entries (hidden ones included, invalid
/// UTF-8 replaced by U+FFFD) in the order the directory yields them (see
/// `entry_names`, which it words the failure of); an empty path lists the
/// working folder. Fails with "cannot read
/// {dir}: {system error}" when the directory cannot be listed.
[[nodiscard]] std::expected<std::vector<std::string>, std::string>
names_in(const std::filesystem::path& dir);

} // namespace tavelark::chart
