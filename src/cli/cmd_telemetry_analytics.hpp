#pragma once

// The telemetry subcommands that ask the store questions (`problems`,
// `generators`, `calibration`, `input`, `music`) and the one that loads a
// song library's note contexts into it (`context`). Each opens the store
// first (creating it when missing), prints its table or the line saying
// that nothing was found on standard output, and its failures on standard
// error; each returns 0 when it did its work and 2 when it failed.

#include "cli/commands.hpp"
#include "cli/env.hpp"

#include <cstdint>

namespace tavelark::cli {

/// The notes of one chart version and difficulty that were played at least
/// `--min-samples` times and hit at most `--max-hit-rate` of the time,
/// worst first, at most `--limit` of them, with a confidence that saturates
/// with the number of plays.
[[nodiscard]] std::uint8_t run_telemetry_problems(const TelemetryProblemsArgs& args,
                                                  const Env& env);

/// The judged notes of one difficulty (and genre) per generator version.
[[nodiscard]] std::uint8_t run_telemetry_generators(const TelemetryGeneratorsArgs& args,
                                                    const Env& env);

/// Per device and input offset with at least `--min-hits` hits: the median
/// hit offset and the offset that would centre it, as a suggestion that
/// changes nothing.
[[nodiscard]] std::uint8_t run_telemetry_calibration(const TelemetryCalibrationArgs& args,
                                                     const Env& env);

/// Per device, the strums that reached the engine and judged nothing.
[[nodiscard]] std::uint8_t run_telemetry_input(const TelemetryInputArgs& args, const Env& env);

/// The musical groups of judged notes with at least `--min-judged` notes.
[[nodiscard]] std::uint8_t run_telemetry_music(const TelemetryMusicArgs& args, const Env& env);

/// Reads the note-context side files of every chart version of every song
/// folder of the songs directory, all before the store is written; keeps,
/// unless `--all`, the (chart hash, difficulty) pairs that a stored session
/// joins to; and replaces those pairs' contexts in the store. Status 2 when
/// nothing is left to write, or after a store failure (the pairs written
/// before it stay).
[[nodiscard]] std::uint8_t run_telemetry_context(const TelemetryContextArgs& args, const Env& env);

} // namespace tavelark::cli
