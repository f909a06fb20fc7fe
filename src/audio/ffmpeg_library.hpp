#pragma once

// FFmpeg, loaded on the first decode or tag read rather than with the
// program: its libraries and their codecs' own take longer to load than most
// commands take to run. Internal to the audio component.

#include "core/shared_library.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include <expected>
#include <string>

namespace tavelark::audio {

/// Every FFmpeg function the audio component calls, each named as FFmpeg
/// names it.
struct FfmpegApi {
    // libavutil
    decltype(&::av_log_set_level) av_log_set_level = nullptr;
    decltype(&::av_max_alloc) av_max_alloc = nullptr;
    decltype(&::av_malloc) av_malloc = nullptr;
    decltype(&::av_free) av_free = nullptr;
    decltype(&::av_freep) av_freep = nullptr;
    decltype(&::av_strerror) av_strerror = nullptr;
    decltype(&::av_dict_get) av_dict_get = nullptr;
    decltype(&::av_dict_set) av_dict_set = nullptr;
    decltype(&::av_dict_free) av_dict_free = nullptr;
    decltype(&::av_frame_alloc) av_frame_alloc = nullptr;
    decltype(&::av_frame_free) av_frame_free = nullptr;
    decltype(&::av_frame_unref) av_frame_unref = nullptr;
    decltype(&::av_rescale_q) av_rescale_q = nullptr;
    // libavcodec
    decltype(&::av_packet_alloc) av_packet_alloc = nullptr;
    decltype(&::av_packet_free) av_packet_free = nullptr;
    decltype(&::av_packet_unref) av_packet_unref = nullptr;
    decltype(&::avcodec_find_decoder) avcodec_find_decoder = nullptr;
    decltype(&::avcodec_get_name) avcodec_get_name = nullptr;
    decltype(&::avcodec_alloc_context3) avcodec_alloc_context3 = nullptr;
    decltype(&::avcodec_free_context) avcodec_free_context = nullptr;
    decltype(&::avcodec_parameters_to_context) avcodec_parameters_to_context = nullptr;
    decltype(&::avcodec_open2) avcodec_open2 = nullptr;
    decltype(&::avcodec_send_packet) avcodec_send_packet = nullptr;
    decltype(&::avcodec_receive_frame) avcodec_receive_frame = nullptr;
    // libavformat
    decltype(&::avformat_alloc_context) avformat_alloc_context = nullptr;
    decltype(&::avformat_free_context) avformat_free_context = nullptr;
    decltype(&::av_probe_input_buffer2) av_probe_input_buffer2 = nullptr;
    decltype(&::avformat_open_input) avformat_open_input = nullptr;
    decltype(&::avformat_close_input) avformat_close_input = nullptr;
    decltype(&::avformat_find_stream_info) avformat_find_stream_info = nullptr;
    decltype(&::av_find_best_stream) av_find_best_stream = nullptr;
    decltype(&::av_read_frame) av_read_frame = nullptr;
    decltype(&::avio_alloc_context) avio_alloc_context = nullptr;
    decltype(&::avio_context_free) avio_context_free = nullptr;
    decltype(&::avio_size) avio_size = nullptr;
};

/// The file names FFmpeg's libraries are loaded by: those of the major
/// versions the program was built against.
inline constexpr const char* avutil_library_name =
#ifdef __APPLE__
    "libavutil." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR) ".dylib";
#else
    "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);
#endif
inline constexpr const char* avcodec_library_name =
#ifdef __APPLE__
    "libavcodec." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR) ".dylib";
#else
    "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
#endif
inline constexpr const char* avformat_library_name =
#ifdef __APPLE__
    "libavformat." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR) ".dylib";
#else
    "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);
#endif

/// Loads FFmpeg's libraries and takes every function of `FfmpegApi` from
/// them, once per process; later calls return the first call's outcome.
/// Errors: `Open` when a library cannot be loaded, `Symbol` when it lacks a
/// function.
[[nodiscard]] std::expected<const FfmpegApi*, core::SharedLibraryError> load_ffmpeg();

/// The functions after a successful `load_ffmpeg`; calling it before one is
/// a programming error.
[[nodiscard]] const FfmpegApi& ffmpeg();

} // namespace tavelark::audio
