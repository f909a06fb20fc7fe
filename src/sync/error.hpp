#pragma once

// The one error of the sync: what stopped it, with the data its message
// names. The command prints "sync: " and `message()`.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

namespace tavelark::sync {

/// Why a sync, or one of its steps, stopped.
struct SyncError {
    enum class Kind : std::uint8_t {
        GameRunning,        ///< "the game is running — close it first (it rewrites its files
                            ///< on exit)"
        LibraryAway,        ///< path: "the library at {path} is not reachable — connect its
                            ///< drive first"
        DeviceNameUnusable, ///< path, name: "{path}: the device name {name quoted} is not
                            ///< usable"
        NoHub,              ///< "no hub yet — pass --hub (e.g. studio:tavelark-hub)"
        HubLikeOption,      ///< text: "refusing the hub {text}: it begins with \"-\""
        HubOtherHome,       ///< text: "refusing the hub {text}: a path beginning \"~name\" is not
                            ///< supported; give it relative to the remote home"
        HubInStore,         ///< text, name (the folder inside the hub, empty for its root),
                            ///< reason (what it is): "refusing the hub {text}: it {reason}",
                            ///< or "refusing the hub {text}: its folder {name quoted}
                            ///< {reason}"
        HubAway,            ///< path: "the hub at {path} is not reachable — connect its drive
                            ///< first"
        Hub,                ///< text (the hub as people read it), reason: "hub {text}: {reason}"
        RsyncNotStarted,    ///< reason: "rsync: {reason}"
        Rsync,              ///< text (the arguments), reason: "rsync {text}: {reason}"
        LockHeld,           ///< text (the owner line), reason (when it becomes stale, in
                            ///< UTC): "another sync holds the hub ({text}); it becomes stale
                            ///< at {reason}", or "…; try again in a minute" without one
        LockBreaking,       ///< text (the owner line), reason (when the `.breaking` in the
                            ///< way becomes stale, in UTC by the hub's clock): "lock/.breaking
                            ///< on the hub stays in the way (another sync's command on the
                            ///< lock; the lock holds {text}); it becomes stale at {reason} by
                            ///< the hub's clock", or "…; it becomes stale 30 minutes after it
                            ///< was made" without one
        LockTakenOver,      ///< "the hub lock was taken over by another sync; stopped before
                            ///< changing the hub"
        ListedDevice,       ///< name: "the hub lists a device named {name quoted}; refusing"
        NoSnapshot,         ///< path: "{path}: no snapshot"
        SnapshotFormat,     ///< path, text ("None" or "Some(…)"): "{path}: snapshot format
                            ///< {text}, this build knows 1 — update this device"
        File,               ///< path, reason: "{path}: {reason}"
        RemoteSnapshot,     ///< path (another device's pulled snapshot), reason: "{path}:
                            ///< {reason}"
        LocalRatings,       ///< reason: "this device: ratings: {reason}"
        RemoteRatings,      ///< path, reason: "{path}: ratings: {reason}", all of it escaped
        RemoteStore,        ///< path, text (the snapshot's member), reason: "{path}: {text}:
                            ///< {reason}", all of it escaped
        ScoresNewer,        ///< path, text (the version): "{path}: score board version {text},
                            ///< this build knows 3 — update this device"
        TelemetryCopy,      ///< path, reason: "{path}: not a usable telemetry copy: {reason}"
        System,             ///< reason: the system's text, alone
        Telemetry,          ///< reason: the telemetry store's message, alone
        Scores,             ///< reason: the score merge's message, alone
        DeviceLeftOut,      ///< name: "the device {name quoted} is left out: its published
                            ///< files cannot be merged"
        DeviceLink,         ///< name: "the hub's device entry {name quoted} is a symbolic
                            ///< link; left out"
        DeviceNotFolder,    ///< name: "the hub's device entry {name quoted} is not a
                            ///< folder; left out"
        DataFolderBusy,     ///< "the data folder is busy (another tavelark-cli is writing
                            ///< it)"
        OwnEntryLink,       ///< text (the entry inside the hub): "the hub's entry {text quoted}
                            ///< for this device is a symbolic link: publishing through it would
                            ///< write wherever it leads; nothing was published"
        SnapshotTooLarge,   ///< reason: "this device's snapshot {reason}: no other device would
                            ///< read it; nothing was published"
    };
    /// What stopped the sync.
    Kind kind = Kind::System;
    /// The file or folder the message names.
    std::filesystem::path path;
    /// A device name, shown quoted with its control characters escaped.
    std::string name;
    /// A hub text, the hub, rsync's arguments, an owner line or a snapshot
    /// format, each as the kind says.
    std::string text;
    /// What the system, a program or a reader said.
    std::string reason;

    /// An error that carries nothing but its kind.
    [[nodiscard]] static SyncError of(Kind kind);
    /// An error about the file or folder `path`.
    [[nodiscard]] static SyncError at(Kind kind, std::filesystem::path path,
                                      std::string reason = {});
    /// A `File` error: what the system said of the file or folder `path`.
    [[nodiscard]] static SyncError file(std::filesystem::path path, std::string reason);
    /// An error about the device name `name`, found in `path` when given.
    [[nodiscard]] static SyncError named(Kind kind, std::string name,
                                         std::filesystem::path path = {});
    /// An error about a text: a hub text, the hub, rsync's arguments or an
    /// owner line.
    [[nodiscard]] static SyncError about(Kind kind, std::string text, std::string reason = {});
    /// An error that passes on what another part said.
    [[nodiscard]] static SyncError because(Kind kind, std::string reason);

    /// Whether the sync was refused for writing a store of the data folder:
    /// the command answers it as every command answers an output there.
    [[nodiscard]] bool is_store_refusal() const { return kind == Kind::HubInStore; }

    /// The text printed after "sync: ", whole, as an outside text: its
    /// paths and reasons come from the file system, the hub and other
    /// programs. Device names, hub texts as typed, owner lines and another
    /// device's ratings message have their control characters escaped here
    /// already, and a hub program's output where it is captured (`Hub`'s
    /// reason).
    [[nodiscard]] std::string message() const;
};

} // namespace tavelark::sync
