/*
 * Checks the exact text message() gives for errors of many kinds, row by row from one table. The
 * factories of, at, named, about and because differ in which part of the error they fill, and the
 * kind then decides the wording and how those parts are placed in it. Two rows also set a field
 * after the factory call, because their wording needs a part the factory was not given. Nothing is
 * shared between rows, so a new kind needs only a new row.
 */
#include "sync/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavelark::sync {
namespace {

using Kind = SyncError::Kind;

TEST(SyncError, EachKindBuildsItsOwnText) {
    // The whole text is compared, not a part of it, so even a changed dash or space fails the row.
    struct Case {
        const char* name;
        SyncError error;
        std::string want;
    };
    const Case cases[] = {
        {"game", SyncError::of(Kind::GameRunning),
         "the game is running — close it first (it rewrites its files on exit)"},
        {"library", SyncError::at(Kind::LibraryAway, "/media/songs"),
         "the library at /media/songs is not reachable — connect its drive first"},
        {"device name", SyncError::named(Kind::DeviceNameUnusable, "A\"b\x1b", "d/device.json"),
         "d/device.json: the device name \"A\\\"b\\u{1b}\" is not usable"},
        {"no hub", SyncError::of(Kind::NoHub),
         "no hub yet — pass --hub (e.g. studio:tavelark-hub)"},
        {"hub like an option", SyncError::about(Kind::HubLikeOption, "-x\n"),
         "refusing the hub -x\\n: it begins with \"-\""},
        {"hub in another home", SyncError::about(Kind::HubOtherHome, "h:~ann"),
         "refusing the hub h:~ann: a path beginning \"~name\" is not supported; give it "
         "relative to the remote home"},
        {"hub on a store",
         SyncError::about(Kind::HubInStore, "d/\x1b",
                          "is inside the sync state of the data folder"),
         "refusing the hub d/\\u{1b}: it is inside the sync state of the data folder"},
        {"hub whose folder holds the data folder",
         [] {
             // The name selects the second wording of this kind. Without it, as in the row above,
             // the reason follows "it"; with it, the reason follows the quoted folder name.
             SyncError e = SyncError::about(Kind::HubInStore, "/h", "holds the data folder");
             e.name = "lock";
             return e;
         }(),
         "refusing the hub /h: its folder \"lock\" holds the data folder"},
        {"hub away", SyncError::at(Kind::HubAway, "/mnt/hub"),
         "the hub at /mnt/hub is not reachable — connect its drive first"},
        {"hub", SyncError::about(Kind::Hub, "h:hub", "refused"), "hub h:hub: refused"},
        {"hub without a reason", SyncError::about(Kind::Hub, "/hub"), "hub /hub: "},
        {"rsync not started", SyncError::because(Kind::RsyncNotStarted, "No such file"),
         "rsync: No such file"},
        {"rsync", SyncError::about(Kind::Rsync, "-a b c", "failed"), "rsync -a b c: failed"},
        {"left out", SyncError::named(Kind::DeviceLeftOut, "lap\x1b"),
         "the device \"lap\\u{1b}\" is left out: its published files cannot be merged"},
        {"a linked entry", SyncError::named(Kind::DeviceLink, "lap"),
         "the hub's device entry \"lap\" is a symbolic link; left out"},
        {"data folder busy", SyncError::of(Kind::DataFolderBusy),
         "the data folder is busy (another tavelark-cli is writing it)"},
        {"lock held", SyncError::about(Kind::LockHeld, "x\t1"),
         "another sync holds the hub (x\\t1); try again in a minute"},
        {"lock taken over", SyncError::of(Kind::LockTakenOver),
         "the hub lock was taken over by another sync; stopped before changing the hub"},
        {"listed device", SyncError::named(Kind::ListedDevice, "a\\b"),
         "the hub lists a device named \"a\\\\b\"; refusing"},
        {"no snapshot", SyncError::at(Kind::NoSnapshot, "r/x"), "r/x: no snapshot"},
        {"snapshot format",
         [] {
             // The text carries the format that was found, here in its printed form, and message()
             // places it before the format this build knows.
             SyncError e = SyncError::at(Kind::SnapshotFormat, "r/x");
             e.text = "Some(Number(2))";
             return e;
         }(),
         "r/x: snapshot format Some(Number(2)), this build knows 1 — update this device"},
        {"file", SyncError::at(Kind::File, "d/scores.json", "not a JSON object"),
         "d/scores.json: not a JSON object"},
        {"local ratings", SyncError::because(Kind::LocalRatings, "bad\x01"),
         "this device: ratings: bad\x01"},
        {"remote ratings", SyncError::at(Kind::RemoteRatings, "r/x", "bad\x01"),
         "r/x: ratings: bad\\u{1}"},
        {"telemetry copy", SyncError::at(Kind::TelemetryCopy, "r/t.db", "no table"),
         "r/t.db: not a usable telemetry copy: no table"},
        {"system", SyncError::because(Kind::System, "Permission denied"), "Permission denied"},
        {"telemetry", SyncError::because(Kind::Telemetry, "locked"), "locked"},
        {"scores", SyncError::because(Kind::Scores, "version 3"), "version 3"},
    };
    for (const Case& c : cases) {
        // The texts alone do not say which row failed, so the trace adds the row's name.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.message(), c.want);
    }
}

} // namespace
} // namespace tavelark::sync
