/*
 * Builds sync errors and turns each into the one line shown to the user. The factory functions
 * start from a default error and fill only the fields they take; `message()` later chooses a
 * wording by kind and reads the fields that wording needs. Nothing checks that the two agree, so a
 * field the kind needs but nobody set leaves a gap in the text. The kind is thus the contract
 * between the code that raises an error and this formatter.
 */
#include "sync/error.hpp"

#include "core/fs.hpp"
#include "core/text.hpp"
#include "sync/scores.hpp"
#include "sync/terms.hpp"

#include <fmt/format.h>

#include <utility>

namespace tavelark::sync {

// Every other field stays an empty string or path, which `message()` takes as "not given" where a
// kind has an optional part.
SyncError SyncError::of(Kind kind) {
    SyncError error;
    error.kind = kind;
    return error;
}

// The arguments are taken by value and moved on, so a caller's temporary reaches the field without
// a copy.
SyncError SyncError::at(Kind kind, std::filesystem::path path, std::string reason) {
    SyncError error = of(kind);
    error.path = std::move(path);
    error.reason = std::move(reason);
    return error;
}

SyncError SyncError::file(std::filesystem::path path, std::string reason) {
    return at(Kind::File, std::move(path), std::move(reason));
}

// Fills `name`, not `text`: the two are separate fields, and a kind whose wording reads `text`
// would print nothing of what is passed here.
SyncError SyncError::named(Kind kind, std::string name, std::filesystem::path path) {
    SyncError error = of(kind);
    error.name = std::move(name);
    error.path = std::move(path);
    return error;
}

// Sets no path. No factory takes a path and a text together, so a kind that prints both, such as
// `SnapshotFormat` or `RemoteStore`, needs the remaining field assigned on the returned error.
SyncError SyncError::about(Kind kind, std::string text, std::string reason) {
    SyncError error = of(kind);
    error.text = std::move(text);
    error.reason = std::move(reason);
    return error;
}

SyncError SyncError::because(Kind kind, std::string reason) {
    SyncError error = of(kind);
    error.reason = std::move(reason);
    return error;
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// kind added without a wording.
std::string SyncError::message() const {
    switch (kind) {
    case Kind::GameRunning:
        return "the game is running — close it first (it rewrites its files on exit)";
    case Kind::LibraryAway:
        return fmt::format("the library at {} is not reachable — connect its drive first",
                           core::display(path));
    case Kind::DeviceNameUnusable:
        return fmt::format("{}: the device name {} is not usable", core::display(path),
                           quoted_name(name));
    case Kind::NoHub:
        return "no hub yet — pass --hub (e.g. studio:tavelark-hub)";
    case Kind::HubLikeOption:
        return fmt::format("refusing the hub {}: it begins with \"-\"",
                           core::escape_controls(text));
    case Kind::HubOtherHome:
        return fmt::format("refusing the hub {}: a path beginning \"~name\" is not supported; "
                           "give it relative to the remote home",
                           core::escape_controls(text));
    case Kind::HubInStore:
        // The reason follows "it" or the folder's name directly, so it must begin with a verb: "is
        // in use" would give "refusing the hub X: it is in use".
        if (name.empty()) {
            return fmt::format("refusing the hub {}: it {}", core::escape_controls(text), reason);
        }
        return fmt::format("refusing the hub {}: its folder {} {}", core::escape_controls(text),
                           quoted_name(name), reason);
    case Kind::HubAway:
        return fmt::format("the hub at {} is not reachable — connect its drive first",
                           core::display(path));
    case Kind::Hub:
        return fmt::format("hub {}: {}", text, reason);
    case Kind::RsyncNotStarted:
        return fmt::format("rsync: {}", reason);
    case Kind::Rsync:
        return fmt::format("rsync {}: {}", text, reason);
    case Kind::LockHeld:
        // An empty reason means no expiry is known. Otherwise it is printed after "at", so it must
        // be a time and not an explanation.
        if (!reason.empty()) {
            return fmt::format("another sync holds the hub ({}); it becomes stale at {}",
                               core::escape_controls(text), reason);
        }
        return fmt::format("another sync holds the hub ({}); try again in a minute",
                           core::escape_controls(text));
    case Kind::LockBreaking:
        // Without a time the wording falls back to a fixed age. That 30 is part of the literal, so
        // changing the age elsewhere does not change it here.
        if (!reason.empty()) {
            return fmt::format("lock/.breaking on the hub stays in the way (another sync's command "
                               "on the lock; the lock holds {}); it becomes stale at {} by the "
                               "hub's clock",
                               core::escape_controls(text), reason);
        }
        return fmt::format("lock/.breaking on the hub stays in the way (another sync's command on "
                           "the lock; the lock holds {}); it becomes stale 30 minutes after it "
                           "was made",
                           core::escape_controls(text));
    case Kind::LockTakenOver:
        return "the hub lock was taken over by another sync; stopped before changing the hub";
    case Kind::ListedDevice:
        return fmt::format("the hub lists a device named {}; refusing", quoted_name(name));
    case Kind::NoSnapshot:
        return fmt::format("{}: no snapshot", core::display(path));
    // The text is printed as given, already in its notation: "Some(2)" yields "snapshot format
    // Some(2), this build knows 1".
    case Kind::SnapshotFormat:
        return fmt::format("{}: snapshot format {}, this build knows {} — update this device",
                           core::display(path), text, snapshot_format);
    // Both kinds share one wording but stay distinct, so callers can still tell them apart by
    // `kind`.
    case Kind::RemoteSnapshot:
    case Kind::File:
        return fmt::format("{}: {}", core::display(path), reason);
    case Kind::LocalRatings:
        return fmt::format("this device: ratings: {}", reason);
    // Escaping runs on the finished line, so it covers the path as well as the reason.
    case Kind::RemoteRatings:
        // The reader's message may quote the other device's text.
        return core::escape_controls(fmt::format("{}: ratings: {}", core::display(path), reason));
    case Kind::RemoteStore:
        // The reader's message may quote the other device's text.
        return core::escape_controls(fmt::format("{}: {}: {}", core::display(path), text, reason));
    case Kind::ScoresNewer:
        return fmt::format("{}: score board version {}, this build knows {} — update this device",
                           core::display(path), text, scores::known_version);
    case Kind::TelemetryCopy:
        return fmt::format("{}: not a usable telemetry copy: {}", core::display(path), reason);
    case Kind::DeviceLeftOut:
        return fmt::format("the device {} is left out: its published files cannot be merged",
                           quoted_name(name));
    case Kind::DeviceLink:
        return fmt::format("the hub's device entry {} is a symbolic link; left out",
                           quoted_name(name));
    case Kind::DeviceNotFolder:
        return fmt::format("the hub's device entry {} is not a folder; left out",
                           quoted_name(name));
    case Kind::DataFolderBusy:
        // The lock is anonymous: a sync and an add of a player hold it alike.
        return "the data folder is busy (another tavelark-cli is writing it)";
    // Quotes `text`, unlike the other entry kinds, which quote `name`; an error made with
    // `named()` would show an empty entry here.
    case Kind::OwnEntryLink:
        return fmt::format("the hub's entry {} for this device is a symbolic link: publishing "
                           "through it would write wherever it leads; nothing was published",
                           quoted_name(text));
    case Kind::SnapshotTooLarge:
        return fmt::format(
            "this device's snapshot {}: no other device would read it; nothing was published",
            reason);
    // A path or name set on these kinds is not shown, and an empty reason gives an empty message.
    case Kind::System:
    case Kind::Telemetry:
    case Kind::Scores:
        return reason;
    }
    // Each present enumerator returns above; this keeps the result defined for a value without a
    // case.
    return {};
}

} // namespace tavelark::sync
