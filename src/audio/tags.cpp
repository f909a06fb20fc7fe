/*
 * Gathers a song's text tags from FFmpeg metadata and carries them between processes as bytes. On
 * the asking side read_tags opens the file, runs a song request and hands the Tags reply to
 * decode_tags. tags_of fills a Tags from an opened container, and encode_tags lays one out in the
 * form decode_tags accepts. The layout carries no field names, so the encoder and decoder must
 * visit the fields in the same order. Where several metadata entries feed one single-valued field,
 * the first usable one stays, so the order in which apply_tags is called decides which source
 * wins.
 */
#include "audio/tags.hpp"

#include "audio/decode.hpp"
#include "audio/ffmpeg_library.hpp"
#include "audio/file_input.hpp"
#include "audio/song_worker.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <cstring>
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

// Lower-cases ASCII letters only, whatever the locale, then looks for an exact match: "Album
// Artist" becomes "album artist" and gives AlbumArtist. A key outside the table, such as "title",
// gives nullopt and is passed over by apply_tags.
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

// A fixed ASCII set: unlike std::isspace it ignores the locale and accepts negative char values,
// which the bytes of UTF-8 text can be.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result is a view into the caller's text, so that text must outlive it. Blank input gives an
// empty view.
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
    // find gives npos, the largest size, for a missing separator, so the minimum is the earlier
    // separator or else the whole text. Trimming after the cut makes "3 / 12" read as 3. A leading
    // "-" leaves nothing, so "-3" is no number.
    text = trim(text.substr(0, std::min(text.find('/'), text.find('-'))));
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    // Tested after the sign is removed: without it a lone "+" would skip the loop and come out as
    // 0.
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the value before a step is at most 32 bits wide and the
        // 64-bit product cannot overflow. 4294967295 passes and 4294967296 does not.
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

// The comparison is exact, so names differing only in case are both kept. New names go to the end,
// which preserves the order met.
void add_once(std::vector<std::string>& list, std::string_view value) {
    if (std::ranges::find(list, value) == list.end()) {
        list.emplace_back(value);
    }
}

// Adds to whatever `tags` already holds, so it can run over several dictionaries in order of
// precedence. `is_track` says that the metadata belongs to a stream rather than to the container.
void apply_tags(const AVDictionary* metadata, bool is_track, Tags& tags) {
    const AVDictionaryEntry* entry = nullptr;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the previous entry
    // back continues after it.
    while ((entry = ffmpeg().av_dict_get(metadata, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        const auto field = tag_field(entry->key);
        // `text` is a view into `value`, so `value` must live through the whole switch; the
        // setters copy what they keep.
        const std::string value = core::lossy_utf8(entry->value == nullptr ? "" : entry->value);
        const std::string_view text = trim(value);
        // Blank values are dropped before they can claim a field: a "comment" of spaces followed
        // by a "description" of "Live" still gives the comment "Live".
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
            // Text that does not parse leaves the field unset, so a later entry may still fill it:
            // "A1" followed by "3" gives 3.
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

// The encoded form: each text as a 32-bit length and its bytes, each list
// as a 32-bit count and its texts, each number as a presence byte and 32
// bits.
void put_u32(std::string& out, std::uint32_t value) {
    // The bytes go out in the machine's own order and TagReader::u32 copies them back the same
    // way, so both ends must share a byte order.
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// A presence byte comes before the length, which keeps an absent text apart from an empty one.
// "Pop" takes 1 + 4 + 3 = 8 bytes, an absent text just 1.
void put_text(std::string& out, const std::optional<std::string>& text) {
    out.push_back(text ? '\1' : '\0');
    if (text) {
        put_u32(out, static_cast<std::uint32_t>(text->size()));
        out.append(*text);
    }
}

void put_list(std::string& out, const std::vector<std::string>& list) {
    put_u32(out, static_cast<std::uint32_t>(list.size()));
    for (const std::string& text : list) {
        put_u32(out, static_cast<std::uint32_t>(text.size()));
        out.append(text);
    }
}

// Takes five bytes even when the number is absent, unlike an absent text, so the reader has to
// consume the value either way.
void put_number(std::string& out, const std::optional<std::uint32_t>& number) {
    out.push_back(number ? '\1' : '\0');
    put_u32(out, number.value_or(0));
}

// A cursor over encoded bytes; `rest` views the caller's buffer and shrinks from the front. A
// short read clears `ok`, and nothing sets it again, so a caller can read every field and test
// once at the end.
struct TagReader {
    std::string_view rest;
    bool ok = true;

    std::uint32_t u32() {
        std::uint32_t value = 0;
        if (rest.size() < sizeof value) {
            ok = false;
            return 0;
        }
        // Copied rather than read through a cast pointer, because the value may start at any
        // offset.
        std::memcpy(&value, rest.data(), sizeof value);
        rest.remove_prefix(sizeof value);
        return value;
    }
    bool flag() {
        if (rest.empty()) {
            ok = false;
            return false;
        }
        const bool set = rest.front() == '\1';
        rest.remove_prefix(1);
        return set;
    }
    std::string bytes() {
        const std::uint32_t size = u32();
        // `ok` is tested because a failed u32 returns 0, which would otherwise pass for an empty
        // text. Comparing the size with what is left keeps a false length from causing a huge
        // copy.
        if (!ok || rest.size() < size) {
            ok = false;
            return {};
        }
        std::string text(rest.substr(0, size));
        rest.remove_prefix(size);
        return text;
    }
    void text(std::optional<std::string>& into) {
        if (flag()) {
            into = bytes();
        }
    }
    void list(std::vector<std::string>& into) {
        const std::uint32_t count = u32();
        // Each text uses at least its four length bytes, so a false count stops when the input
        // runs out. The empty string added by the failing read is discarded with the rest by
        // decode_tags.
        for (std::uint32_t i = 0; ok && i < count; ++i) {
            into.push_back(bytes());
        }
    }
    void number(std::optional<std::uint32_t>& into) {
        const bool set = flag();
        // Read whether or not the flag is set, to step over the zero that put_number writes for an
        // absent number.
        const std::uint32_t value = u32();
        if (set) {
            into = value;
        }
    }
};

} // namespace

Tags tags_of(const AVFormatContext& container) {
    Tags tags;
    // What FFmpeg found while probing and in the container's header comes
    // first, so it wins over the audio track's own tags.
    apply_tags(container.metadata, false, tags);
    // The -1 arguments ask for no particular stream and no related one. The call takes a non-const
    // container, hence the cast. A negative result means no audio stream was chosen, and the
    // container's own tags are returned alone.
    const int index = ffmpeg().av_find_best_stream(const_cast<AVFormatContext*>(&container),
                                                   AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index >= 0) {
        apply_tags(container.streams[index]->metadata, true, tags);
    }
    return tags;
}

// Empty Tags encode to 30 bytes: eight presence bytes, three four-byte counts and two five-byte
// numbers.
std::string encode_tags(const Tags& tags) {
    std::string out;
    for (const auto* text : {&tags.album, &tags.album_artist, &tags.date, &tags.genre, &tags.label,
                             &tags.rights, &tags.language, &tags.comment}) {
        put_text(out, *text);
    }
    for (const auto* list : {&tags.composers, &tags.producers, &tags.writers}) {
        put_list(out, *list);
    }
    put_number(out, tags.track_number);
    put_number(out, tags.disc_number);
    return out;
}

std::optional<Tags> decode_tags(std::string_view bytes) {
    Tags tags;
    TagReader reader{bytes};
    for (auto* text : {&tags.album, &tags.album_artist, &tags.date, &tags.genre, &tags.label,
                       &tags.rights, &tags.language, &tags.comment}) {
        reader.text(*text);
    }
    for (auto* list : {&tags.composers, &tags.producers, &tags.writers}) {
        reader.list(*list);
    }
    reader.number(tags.track_number);
    reader.number(tags.disc_number);
    // Bytes left over are refused as well as missing ones, and a partly filled result is never
    // returned.
    if (!reader.ok || !reader.rest.empty()) {
        return std::nullopt;
    }
    return tags;
}

Tags read_tags(const std::filesystem::path& path) {
    auto file = core::open_regular_file(path, audio_file_size_limit);
    if (!file) {
        return {};
    }
    std::optional<Tags> tags;
    const auto ran = run_song_request(
        SongRequest::Tags, file->get(), path, [&](ReplyKind kind, std::string_view payload) {
            // A Tags payload is accepted only if it decodes. Error and Done are accepted but leave
            // `tags` as it was, and other kinds are answered with false.
            if (kind == ReplyKind::Tags) {
                tags = decode_tags(payload);
                return tags.has_value();
            }
            return kind == ReplyKind::Error || kind == ReplyKind::Done;
        });
    // Both tests are needed: a run can end well after an Error reply without tags having arrived.
    if (!ran || !tags) {
        return {};
    }
    return *tags;
}

} // namespace tavelark::audio
