#include "audio/tags.hpp"

#include "audio/ffmpeg_library.hpp"
#include "audio/file_input.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace tavelark::audio {

namespace {

enum class TagField {
    Album,
    AlbumArtist,
    Comment,
    Composer,
    Rights,
    Date,
    Genre,
    Label,
    Language,
    Producer,
    Writer,
    TrackNumber,
    DiscNumber,
};

struct TagKey {
    std::string_view name; // lower case
    TagField field;
};

// FFmpeg's names for the standard keys, as its demuxers report them for
// ID3, Vorbis comments, MP4 item lists, Matroska tags and RIFF INFO.
constexpr std::array<TagKey, 25> tag_keys{{
    {"album", TagField::Album},
    {"album_artist", TagField::AlbumArtist},
    {"album artist", TagField::AlbumArtist},
    {"albumartist", TagField::AlbumArtist},
    {"comment", TagField::Comment},
    {"description", TagField::Comment},
    {"composer", TagField::Composer},
    {"copyright", TagField::Rights},
    {"date", TagField::Date},
    {"originaldate", TagField::Date},
    {"original_date", TagField::Date},
    {"releasedate", TagField::Date},
    {"release_date", TagField::Date},
    {"genre", TagField::Genre},
    {"label", TagField::Label},
    {"publisher", TagField::Label},
    {"organization", TagField::Label},
    {"language", TagField::Language},
    {"producer", TagField::Producer},
    {"writer", TagField::Writer},
    {"original_writer", TagField::Writer},
    {"track", TagField::TrackNumber},
    {"tracknumber", TagField::TrackNumber},
    {"disc", TagField::DiscNumber},
    {"discnumber", TagField::DiscNumber},
}};

std::optional<TagField> tag_field(std::string_view key) {
    std::string lower(key);
    std::ranges::transform(lower, lower.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    for (const TagKey& k : tag_keys) {
        if (k.name == lower) {
            return k.field;
        }
    }
    return std::nullopt;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

/// "3/12" and "3-12" read as 3; an optional leading "+"; anything else
/// (empty, a sign alone, a letter, more than 32 bits) is no number.
std::optional<std::uint32_t> tag_number(std::string_view text) {
    text = trim(text.substr(0, std::min(text.find('/'), text.find('-'))));
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFu) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(value);
}

void set_first(std::optional<std::string>& field, std::string_view value) {
    if (!field) {
        field = std::string(value);
    }
}

void add_once(std::vector<std::string>& list, std::string_view value) {
    if (std::ranges::find(list, value) == list.end()) {
        list.emplace_back(value);
    }
}

void apply_tags(const AVDictionary* metadata, bool is_track, Tags& tags) {
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = ffmpeg().av_dict_get(metadata, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        const auto field = tag_field(entry->key);
        const std::string value = core::lossy_utf8(entry->value == nullptr ? "" : entry->value);
        const std::string_view text = trim(value);
        if (!field || text.empty()) {
            continue;
        }
        // A track's language in MP4 and Matroska is a property of the track
        // ("und" when unset), not a tag someone wrote.
        if (is_track && *field == TagField::Language && text == "und") {
            continue;
        }
        switch (*field) {
        case TagField::Album:
            set_first(tags.album, text);
            break;
        case TagField::AlbumArtist:
            set_first(tags.album_artist, text);
            break;
        case TagField::Comment:
            set_first(tags.comment, text);
            break;
        case TagField::Composer:
            add_once(tags.composers, text);
            break;
        case TagField::Rights:
            set_first(tags.rights, text);
            break;
        case TagField::Date:
            set_first(tags.date, text);
            break;
        case TagField::Genre:
            set_first(tags.genre, text);
            break;
        case TagField::Label:
            set_first(tags.label, text);
            break;
        case TagField::Language:
            set_first(tags.language, text);
            break;
        case TagField::Producer:
            add_once(tags.producers, text);
            break;
        case TagField::Writer:
            add_once(tags.writers, text);
            break;
        case TagField::TrackNumber:
            if (!tags.track_number) {
                tags.track_number = tag_number(text);
            }
            break;
        case TagField::DiscNumber:
            if (!tags.disc_number) {
                tags.disc_number = tag_number(text);
            }
            break;
        }
    }
}

} // namespace

Tags read_tags(const std::filesystem::path& path) {
    Tags tags;
    if (!prepare_library()) {
        return tags;
    }
    auto input = FileInput::open(path);
    if (!input) {
        return tags;
    }
    auto container = open_container(**input, path, nullptr);
    if (!container) {
        return tags;
    }
    AVFormatContext* fmt = container->get();
    // What FFmpeg found while probing and in the container's header comes
    // first, so it wins over the audio track's own tags.
    apply_tags(fmt->metadata, false, tags);
    const int index = ffmpeg().av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index >= 0) {
        apply_tags(fmt->streams[index]->metadata, true, tags);
    }
    return tags;
}

} // namespace tavelark::audio
