#include "cli/commands.hpp"
#include "core/overloaded.hpp"

namespace tavelark::cli {

std::uint8_t run_telemetry(const TelemetryArgs& args, const Env& env) {
    std::ostream& err = env.err;
    return std::visit(
        core::Overloaded{
            [&](const TelemetryStatusArgs&) { return not_available("telemetry status", err); },
            [&](const TelemetryImportArgs&) { return not_available("telemetry import", err); },
            [&](const TelemetryListArgs&) { return not_available("telemetry list", err); },
            [&](const TelemetryShowArgs&) { return not_available("telemetry show", err); },
            [&](const TelemetryExportArgs&) { return not_available("telemetry export", err); },
            [&](const TelemetryProblemsArgs&) { return not_available("telemetry problems", err); },
            [&](const TelemetryGeneratorsArgs&) {
                return not_available("telemetry generators", err);
            },
            [&](const TelemetryCalibrationArgs&) {
                return not_available("telemetry calibration", err);
            },
            [&](const TelemetryInputArgs&) { return not_available("telemetry input", err); },
            [&](const TelemetryContextArgs&) { return not_available("telemetry context", err); },
            [&](const TelemetryMusicArgs&) { return not_available("telemetry music", err); },
            [&](const TelemetryBenchArgs&) { return not_available("telemetry bench", err); },
        },
        args.command);
}

} // namespace tavelark::cli
