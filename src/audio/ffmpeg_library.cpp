/*
 * Loads the three FFmpeg libraries at run time and fills one process-wide table of their function
 * pointers. The first request, through either public function, runs resolve, and loaded keeps the
 * result, table or error, in a static that later calls share. load_ffmpeg hands that result to
 * callers that can handle a failure; ffmpeg returns the table directly, so load_ffmpeg must have
 * succeeded before it is used.
 */
#include "audio/ffmpeg_library.hpp"

#include <cassert>

namespace tavelark::audio {

namespace {

std::expected<FfmpegApi, core::SharedLibraryError> resolve() {
    // Each library before the ones that depend on it, so that a missing one
    // is named itself rather than through the library that needs it.
    auto avutil = core::SharedLibrary::open(avutil_library_name);
    if (!avutil) {
        return std::unexpected(avutil.error());
    }
    auto avcodec = core::SharedLibrary::open(avcodec_library_name);
    if (!avcodec) {
        return std::unexpected(avcodec.error());
    }
    auto avformat = core::SharedLibrary::open(avformat_library_name);
    if (!avformat) {
        return std::unexpected(avformat.error());
    }
    FfmpegApi api;
    // Starts out as success, since a default-constructed expected<void> holds no error; the first
    // look-up therefore runs.
    std::expected<void, core::SharedLibraryError> outcome;
    // The first missing function ends the look-ups; the name is spelled once.
#define TAVELARK_TAKE(library, function)                                                           \
    if (outcome) {                                                                                 \
        outcome = (library)->bind(#function, api.function);                                        \
    }
    // Once a look-up fails, the check in the macro skips the rest, so outcome keeps the first
    // error. A new function needs both a field in FfmpegApi and a line here under the library that
    // exports it, or its pointer stays null.
    TAVELARK_TAKE(avutil, av_log_set_level)
    TAVELARK_TAKE(avutil, av_max_alloc)
    TAVELARK_TAKE(avutil, av_malloc)
    TAVELARK_TAKE(avutil, av_free)
    TAVELARK_TAKE(avutil, av_freep)
    TAVELARK_TAKE(avutil, av_strerror)
    TAVELARK_TAKE(avutil, av_dict_get)
    TAVELARK_TAKE(avutil, av_dict_set)
    TAVELARK_TAKE(avutil, av_dict_free)
    TAVELARK_TAKE(avutil, av_frame_alloc)
    TAVELARK_TAKE(avutil, av_frame_free)
    TAVELARK_TAKE(avutil, av_frame_unref)
    TAVELARK_TAKE(avutil, av_rescale_q)
    TAVELARK_TAKE(avcodec, av_packet_alloc)
    TAVELARK_TAKE(avcodec, av_packet_free)
    TAVELARK_TAKE(avcodec, av_packet_unref)
    TAVELARK_TAKE(avcodec, avcodec_find_decoder)
    TAVELARK_TAKE(avcodec, avcodec_get_name)
    TAVELARK_TAKE(avcodec, avcodec_alloc_context3)
    TAVELARK_TAKE(avcodec, avcodec_free_context)
    TAVELARK_TAKE(avcodec, avcodec_parameters_to_context)
    TAVELARK_TAKE(avcodec, avcodec_open2)
    TAVELARK_TAKE(avcodec, avcodec_send_packet)
    TAVELARK_TAKE(avcodec, avcodec_receive_frame)
    TAVELARK_TAKE(avformat, avformat_alloc_context)
    TAVELARK_TAKE(avformat, avformat_free_context)
    TAVELARK_TAKE(avformat, av_probe_input_buffer2)
    TAVELARK_TAKE(avformat, avformat_open_input)
    TAVELARK_TAKE(avformat, avformat_close_input)
    TAVELARK_TAKE(avformat, avformat_find_stream_info)
    TAVELARK_TAKE(avformat, av_find_best_stream)
    TAVELARK_TAKE(avformat, av_read_frame)
    TAVELARK_TAKE(avformat, avio_alloc_context)
    TAVELARK_TAKE(avformat, avio_context_free)
    TAVELARK_TAKE(avformat, avio_size)
#undef TAVELARK_TAKE
    if (!outcome) {
        return std::unexpected(outcome.error());
    }
    return api;
}

// Filled once, by the first caller; a function-local static so that
// threads decoding side by side wait for the one load.
const std::expected<FfmpegApi, core::SharedLibraryError>& loaded() {
    // A failure is kept as well: libraries installed later go unnoticed until the program
    // restarts.
    static const std::expected<FfmpegApi, core::SharedLibraryError> api = resolve();
    return api;
}

} // namespace

std::expected<const FfmpegApi*, core::SharedLibraryError> load_ffmpeg() {
    const auto& api = loaded();
    if (!api) {
        return std::unexpected(api.error());
    }
    // Points into the static itself, so callers share one table and must not free it.
    return &*api;
}

const FfmpegApi& ffmpeg() {
    const auto& api = loaded();
    // Checked only in builds without NDEBUG; elsewhere, dereferencing an error here is undefined
    // behaviour.
    assert(api.has_value());
    return *api;
}

} // namespace tavelark::audio
