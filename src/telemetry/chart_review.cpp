/*
 * Turns a chart path and a typed difficulty into a review against recorded sessions, or into an
 * error that can describe itself. Each stage needs the result of the one before: the loaded chart
 * gives the track, and its title and artist select the sessions. A single error value is prepared
 * at the start and completed by whichever stage fails. Once the sessions are in hand nothing can
 * fail any more, and the result is put together.
 */
#include "telemetry/chart_review.hpp"

#include "chart/io.hpp"
#include "chart/song_folder.hpp"
#include "core/difficulty.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <utility>

namespace tavelark::telemetry::review {

std::string ReviewError::message() const {
    // Its own line break keeps this text from being escaped whole where it
    // is printed: the parts from outside are escaped here.
    switch (kind) {
    case Kind::UnreadableChart:
        return fmt::format("cannot read `{}`: {}", core::Outside{path},
                           core::Outside{io.message()});
    case Kind::NotAChart:
        return fmt::format("`{}` is not a chart: {}", core::Outside{path}, core::Outside{reason});
    case Kind::UnknownDifficulty:
        return fmt::format("unknown difficulty `{}` (easy/medium/hard/expert)",
                           core::Outside{difficulty});
    case Kind::NoTrack:
        return fmt::format("chart has no playable {} track: {}", core::Outside{difficulty},
                           core::Outside{reason});
    // Leaves the switch for the return below it, so the function still ends in a text for a value
    // that matches no case.
    case Kind::NoEvidence:
        break;
    }
    return fmt::format("{}\n(no sessions recorded yet? play the song first)",
                       core::Outside{evidence.message()});
}

std::expected<ChartReview, ReviewError>
review_chart(const ReviewRequest& request, const std::optional<std::filesystem::path>& data_dir) {
    using Kind = ReviewError::Kind;
    ReviewError error;
    error.path = request.chart;
    error.difficulty = request.difficulty;
    // Moves the shared error out, so it can serve one failure only. Fields that the kind's text
    // shows, such as `reason` or `io`, must be set before the call.
    const auto fail = [&](Kind kind) {
        error.kind = kind;
        return std::unexpected(std::move(error));
    };

    auto chart = chart::load_chart_file(request.chart, chart::chart_size_limit);
    if (!chart) {
        chart::ChartIoError& why = chart.error();
        if (why.kind == chart::ChartIoError::Kind::Invalid) {
            error.reason = std::move(why.reason);
            return fail(Kind::NotAChart);
        }
        // An oversized file comes with a size and a limit instead of a system error; both are
        // folded into `io`, so `message` has one source for this kind.
        error.io = why.kind == chart::ChartIoError::Kind::TooLarge
                       ? core::OsError::too_large(why.path, why.size, why.limit)
                       : std::move(why.os);
        return fail(Kind::UnreadableChart);
    }
    const auto difficulty = core::parse_difficulty(request.difficulty);
    if (!difficulty) {
        return fail(Kind::UnknownDifficulty);
    }
    const auto track = chart->to_track(*difficulty);
    if (!track) {
        error.reason = track.error().message();
        return fail(Kind::NoTrack);
    }
    // The typed name in any letter case, lower-cased: the difficulty's own name.
    const std::string_view lowered = core::name(*difficulty);
    auto evidence = sessions_for(chart->song.title, chart->song.artist, lowered,
                                 request.telemetry_dir, data_dir);
    if (!evidence) {
        error.evidence = std::move(evidence.error());
        return fail(Kind::NoEvidence);
    }

    ChartReview result;
    result.chart_hash = chart::chart_hash(*chart);
    // Reads the track, the sessions and the song's tempo and offset, so `evidence` and `chart` may
    // be moved into the result only after this call and the two steps below.
    result.review =
        review(track->events(), result.chart_hash, evidence->sessions, request.include_autopilot,
               chart->song.bpm, chart->song.offset_s, request.settings);
    for (const Session& session : evidence->sessions) {
        result.complete += is_complete(session) ? 1 : 0;
    }
    // Optional extra: without a folder, or with an audio path that does not resolve, `audio` stays
    // empty and the review still succeeds.
    if (const auto folder = chart::chart_folder(request.chart)) {
        if (auto audio = chart::resolve_audio_path(*folder, chart->song.audio)) {
            result.audio = std::move(*audio);
        }
    }
    result.difficulty = std::string(lowered);
    result.evidence = std::move(*evidence);
    result.chart = std::move(*chart);
    return result;
}

} // namespace tavelark::telemetry::review
