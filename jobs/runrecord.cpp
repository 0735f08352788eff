// SPDX-License-Identifier: GPL-3.0-or-later
#include "jobs/runrecord.h"

#include "jobs/junkfiles.h"
#include "storage/directwrites.h"
#include "storage/fileslot.h"
#include "storage/folder.h"
#include "storage/formats.h"
#include "storage/freespace.h"
#include "storage/storageerror.h"
#include "version.h"

#include <QDateTime>
#include <QSysInfo>
#include <unistd.h>

namespace zfm {

// Gathers the facts a run starts from: who runs what and when, then what the drive under the
// folder tells. The probe comes before the free space because its answer decides whether there is
// a file system to ask. A StorageError while reading the free space leaves that field at its
// default and the record is still filled in. The small helpers below turn a data kind into its
// word and a drive into the way its read-back will go.
RunRecord newRunRecord(const QString &program, Job job, const QString &folder, bool clearingFill)
{
    RunRecord r;
    r.program = program;
    r.version = QStringLiteral(ZFM_VERSION);
    r.started = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    r.host = QSysInfo::machineHostName();
    r.job = job;
    r.chunkBytes = kChunkBytes;
    r.folder = folder;
    r.drive = driveInfo(folder);
    try {
        if (!r.drive.wholeDevice)   // a device probed whole has no file system to have free space
            r.freeBytes = clearingFill && job == Job::Fill ? clearedFillRoom(Folder(folder)) : getFreeSpace(folder);
    } catch (const StorageError &) {
    }
    // Whole files go straight to the drive where it takes that; pieces of
    // fragmented files always through the cache.
    if (job == Job::Make || job == Job::Fill) {
        // An empty answer leaves `io` as the record was constructed, so unknown stays distinct
        // from a no, which becomes Buffered.
        if (const std::optional<bool> direct = folderTakesDirectWrites(nativePath(folder)))
            r.io = *direct ? WriteIo::Direct : WriteIo::Buffered;
    } else if (job == Job::Fragment) {
        r.io = WriteIo::Buffered;
    }
    return r;
}

QString dataName(DataKind kind)
{
    switch (kind) {
    case DataKind::Zero:
        return QStringLiteral("zero");
    case DataKind::Random:
        return QStringLiteral("random");
    case DataKind::Stamped:
        return QStringLiteral("stamped");
    }
    return {};
}

ReadFrom readBackFrom(const DriveInfo &drive)
{
    if (!drive.readsThroughDeviceCache())
        return ReadFrom::Drive;
    // The effective user counts, so a program started through sudo passes as root here.
    return ::geteuid() == 0 ? ReadFrom::CacheDropped : ReadFrom::MayBeCached;
}

}   // namespace zfm
