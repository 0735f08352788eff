// SPDX-License-Identifier: GPL-3.0-or-later
// Whether a folder is on the drive the system runs from, or is a mount point
// whose drive is not mounted: an unbounded fill there fills the machine's
// own drive (a script whose mount failed fills its empty mount point).
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <utility>
#include <vector>

namespace zfm {

// What the check looks at, read from the system by systemDriveCheck(), or
// made by hand in a test.
struct SystemDriveFacts {
    QString folder;   // absolute and clean
    std::uint64_t folderDevice = 0;
    bool folderEmpty = false;
    // The system's own places and their devices: "/", the user's home
    // folder, "/var", "/tmp", "/usr", those that exist.
    std::vector<std::pair<QString, std::uint64_t>> systemPlaces;
    QStringList mountPoints;   // what is mounted (the mount table)
    QStringList fstabMountPoints;   // what /etc/fstab names
    QString folderSource;   // what the folder's file system was mounted from
    // What each of the system's places was mounted from. Where that is a
    // device, a folder mounted from it is on the system's drive whatever
    // its device number (btrfs gives each subvolume one of its own).
    std::vector<std::pair<QString, QString>> systemSources;
};

// What the facts show: nothing, a mount point whose drive is not mounted,
// or a folder on the system's drive (`drive` holds `place`, both as shown).
struct SystemDriveFinding {
    enum Kind { None, NotMounted, SystemDrive } kind = None;
    QString drive, place;
};
SystemDriveFinding systemDriveFinding(const SystemDriveFacts &facts);

// Why a fill must not go into the folder unasked, or empty when it may:
// "refusing to fill the system drive (/dev/sda2 holds /): ...", or
// "/mnt/usb is not mounted: ...".
// `verb` names what is refused: "fill", "probe".
QString fillRefusal(const SystemDriveFacts &facts, const QString &verb = QStringLiteral("fill"));

// The facts of a folder, read now: its device, the system places', the
// mount table and /etc/fstab (`tables` for tests: a mountinfo and an fstab).
SystemDriveFacts systemDriveFacts(const QString &folder,
                                  const QString &mountinfo = QStringLiteral("/proc/self/mountinfo"),
                                  const QString &fstab = QStringLiteral("/etc/fstab"));

}   // namespace zfm
