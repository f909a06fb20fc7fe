#include "library/folder.hpp"

#include <cstddef>
#include <map>
#include <string_view>

namespace tavelark::library::folder {

std::vector<Duplicate> duplicates(const std::vector<SongPrint>& prints) {
    struct Group {
        std::vector<const SongPrint*> members;
        std::size_t plain = 0;
    };
    // Character traits compare chars as unsigned bytes: byte order.
    std::map<std::string_view, Group> groups;
    for (const SongPrint& print : prints) {
        Group& group = groups[print.content_hash];
        group.members.push_back(&print);
        if (!print.is_twin) {
            ++group.plain;
        }
    }
    std::vector<Duplicate> found;
    for (const auto& [hash, group] : groups) {
        if (group.plain < 2) {
            continue;
        }
        Duplicate duplicate{std::string(hash), {}};
        duplicate.titles.reserve(group.members.size());
        for (const SongPrint* member : group.members) {
            duplicate.titles.push_back(member->title);
        }
        found.push_back(std::move(duplicate));
    }
    return found;
}

} // namespace tavelark::library::folder
