#pragma once

// The encoder priming an MP4/M4A file states, found in its boxes (the iTunes
// gapless entry, else an edit list), so that the decoder can drop those samples
// and a song starts where its master does. Only box headers and the movie box
// are read.

#include "core/file_descriptor.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <span>

namespace tavelark::audio {

/// The encoder priming an MP4/M4A container states: `amount` counted in units
/// of `timescale`. (0, 0) means none.
struct Priming {
    std::uint32_t amount = 0;
    std::uint32_t timescale = 0;

    friend bool operator==(const Priming&, const Priming&) = default;
};

/// One box inside a payload: its four type bytes and its payload (after the
/// header).
struct Box {
    std::array<char, 4> type{};
    std::span<const std::uint8_t> payload;

    [[nodiscard]] bool is(const char (&name)[5]) const {
        return type[0] == name[0] && type[1] == name[1] && type[2] == name[2] && type[3] == name[3];
    }
};

/// The boxes inside a payload, in order. The walk stops after 256 children,
/// when fewer than 8 bytes remain, or at the first header whose size is
/// malformed or reaches past the payload.
class BoxChildren {
public:
    explicit BoxChildren(std::span<const std::uint8_t> payload) : payload_(payload) {}

    class iterator {
    public:
        using value_type = Box;
        using difference_type = std::ptrdiff_t;

        iterator() = default;
        iterator(std::span<const std::uint8_t> payload, std::size_t position)
            : payload_(payload), position_(position) {
            advance();
        }
        const Box& operator*() const { return current_; }
        const Box* operator->() const { return &current_; }
        iterator& operator++() {
            advance();
            return *this;
        }
        void operator++(int) { advance(); }
        friend bool operator==(const iterator& a, std::default_sentinel_t) { return a.done_; }

    private:
        void advance();

        std::span<const std::uint8_t> payload_;
        std::size_t position_ = 0;
        std::size_t count_ = 0;
        bool done_ = true;
        Box current_;
    };

    [[nodiscard]] iterator begin() const { return iterator(payload_, 0); }
    [[nodiscard]] std::default_sentinel_t end() const { return {}; }

private:
    std::span<const std::uint8_t> payload_;
};

/// Iterates over the boxes inside `payload`.
[[nodiscard]] inline BoxChildren children(std::span<const std::uint8_t> payload) {
    return BoxChildren(payload);
}

/// Searches a box payload for the iTunes gapless entry ("iTunSMPB") through
/// "udta", "meta" and "ilst" containers, at most 8 levels deep, and returns
/// its priming amount (the second field, in samples) when it is at most
/// 0x100000.
[[nodiscard]] std::optional<std::uint32_t> itun_smpb(std::span<const std::uint8_t> payload,
                                                     int depth);

/// The priming stated in a movie box payload: the gapless entry with the
/// media timescale of the chosen track, else the first usable edit list.
/// With `track_id`, only the track with that ID in its track header is
/// read (the audio track that is being decoded); without it, every track in
/// movie order.
[[nodiscard]] Priming priming_in_moov(std::span<const std::uint8_t> moov,
                                      std::optional<std::uint32_t> track_id = std::nullopt);

/// The priming of the MP4/M4A file at `path`, (0, 0) when it states none,
/// is not an MP4 file, is not a regular file or cannot be read. Reads only box headers up to the
/// movie box, and the movie box itself (at most 16 MiB). `track_id` as in
/// `priming_in_moov`.
[[nodiscard]] Priming container_priming(const std::filesystem::path& path,
                                        std::optional<std::uint32_t> track_id = std::nullopt);

/// As above, for the file open at `fd`, read at offsets only: the
/// descriptor's position is left where it was.
[[nodiscard]] Priming container_priming(const core::FileDescriptor& fd,
                                        std::optional<std::uint32_t> track_id = std::nullopt);

} // namespace tavelark::audio
