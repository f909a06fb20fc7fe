// MP4's item lists: `ilst` in a `meta` box of the movie, of its `udta` or of
// a track's, and the entries of a `udta` itself, which FFmpeg reads as tags
// too. One past the bounds is shown as a `free` box of the same size, which
// the demuxer skips unread.

#include "audio/tag_block_reader.hpp"
#include "audio/tag_bounds.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace tavelark::audio {

namespace {

using tag_blocks::be32;
using tag_blocks::be64;
using tag_blocks::read_exact;

// The boxes looked at, all levels together: a song's file holds a few
// dozen above its sample tables, a fragmented one a box or two a second.
constexpr int box_limit = 65536;
// moov, trak, udta, meta, ilst: no deeper box is a tag.
constexpr int depth_limit = 6;
// FFmpeg finds a `meta` box's children at its `hdlr`, which may follow the
// version and flags of the ISO form or come first in the QuickTime form; it
// looks for it word by word.
constexpr int handler_search_words = 16;

struct Box {
    std::uint64_t at = 0;
    std::string_view type;
    std::uint64_t header = 0;
    std::uint64_t size = 0; // the whole box
    std::array<char, 4> type_bytes{};
};

class Mp4Walk {
public:
    Mp4Walk(const core::FileDescriptor& file, std::uint64_t size) : file_(file), size_(size) {}

    TagBounds run(std::uint64_t start);

private:
    std::optional<Box> read_box(std::uint64_t at, std::uint64_t end);
    void walk(std::uint64_t begin, std::uint64_t end, int depth);
    void walk_meta(const Box& meta, int depth);
    std::optional<std::uint64_t> count_children(const Box& box, bool skip_meta);
    void set_aside(const Box& box);

    const core::FileDescriptor& file_;
    std::uint64_t size_;
    int boxes_ = 0;
    bool seen_movie_ = false;
    std::uint64_t movie_end_ = 0;
    tag_blocks::Budget budget_;
    std::vector<BytePatch> patches_;
};

std::optional<Box> Mp4Walk::read_box(std::uint64_t at, std::uint64_t end) {
    if (boxes_ >= box_limit || at >= end || end - at < 8) {
        return std::nullopt;
    }
    ++boxes_;
    std::array<std::uint8_t, 16> bytes{};
    if (!read_exact(file_, at, std::span(bytes).first(8))) {
        return std::nullopt;
    }
    Box box;
    box.at = at;
    std::copy_n(bytes.begin() + 4, 4, box.type_bytes.begin());
    box.type = std::string_view(box.type_bytes.data(), 4);
    box.header = 8;
    box.size = be32(bytes.data());
    if (box.size == 1) {
        if (end - at < 16 || !read_exact(file_, at + 8, std::span(bytes).subspan(8, 8))) {
            return std::nullopt;
        }
        box.header = 16;
        box.size = be64(bytes.data() + 8);
    } else if (box.size == 0) {
        box.size = end - at; // to the end of what holds it
    }
    if (box.size < box.header || box.size > end - at) {
        return std::nullopt;
    }
    return box;
}

void Mp4Walk::set_aside(const Box& box) {
    patches_.push_back({.offset = box.at + 4, .bytes = {'f', 'r', 'e', 'e'}});
}

std::optional<std::uint64_t> Mp4Walk::count_children(const Box& box, bool skip_meta) {
    std::uint64_t count = 0;
    const std::uint64_t end = box.at + box.size;
    for (std::uint64_t at = box.at + box.header; at < end && count <= tag_entry_limit;) {
        const auto child = read_box(at, end);
        if (!child) {
            // Damage, or the walk's own bound: the entries past it are
            // FFmpeg's to judge, unless there are too many already.
            return count > tag_entry_limit ? std::optional(count) : std::nullopt;
        }
        if (!skip_meta || child->type != "meta") {
            ++count;
        }
        at += child->size;
    }
    return count;
}

void Mp4Walk::walk_meta(const Box& meta, int depth) {
    const std::uint64_t end = meta.at + meta.size;
    for (int word = 0; word < handler_search_words; ++word) {
        const std::uint64_t at = meta.at + meta.header + 4 * static_cast<std::uint64_t>(word);
        std::array<std::uint8_t, 4> type{};
        if (at + 4 > end || !read_exact(file_, at, type)) {
            return;
        }
        if (std::string_view(reinterpret_cast<const char*>(type.data()), 4) == "hdlr") {
            if (at >= meta.at + meta.header + 4) {
                walk(at - 4, end, depth + 1);
            }
            return;
        }
    }
}

void Mp4Walk::walk(std::uint64_t begin, std::uint64_t end, int depth) {
    for (std::uint64_t at = begin; at < end;) {
        const auto box = read_box(at, end);
        if (!box) {
            return;
        }
        at += box->size;
        const std::uint64_t inside = box->at + box->header;
        const std::uint64_t box_end = box->at + box->size;
        if (depth >= depth_limit) {
            continue;
        }
        if (box->type == "moov") {
            // FFmpeg reads the first movie and skips any other.
            if (!seen_movie_) {
                seen_movie_ = true;
                movie_end_ = box_end;
                walk(inside, box_end, depth + 1);
            }
        } else if (box->type == "trak") {
            walk(inside, box_end, depth + 1);
        } else if (box->type == "udta" || box->type == "ilst") {
            const bool items = box->type == "ilst";
            const auto count = count_children(*box, !items);
            if (!count) {
                continue;
            }
            // An item list is counted whole; of a `udta` its own entries,
            // and the `meta` inside it on its own.
            if (!budget_.take(*count, items ? box->size : 0)) {
                set_aside(*box);
            } else if (!items) {
                walk(inside, box_end, depth + 1);
            }
        } else if (box->type == "meta") {
            walk_meta(*box, depth);
        }
    }
}

TagBounds Mp4Walk::run(std::uint64_t start) {
    walk(start, size_, 0);
    TagBounds bounds;
    // The demuxer reads the whole movie box (the tags, a cover picture of
    // several MiB among them, and the index) before any audio, wherever it
    // lies; after it, the index leads the demuxer straight to the audio.
    bounds.tags_end = std::max(start, movie_end_);
    std::ranges::sort(patches_, {}, &BytePatch::offset);
    bounds.patches = std::move(patches_);
    return bounds;
}

} // namespace

TagBounds measure_mp4(const core::FileDescriptor& file, std::uint64_t start, std::uint64_t size) {
    return Mp4Walk(file, size).run(start);
}

} // namespace tavelark::audio
