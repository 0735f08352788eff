// SPDX-License-Identifier: GPL-3.0-or-later
// The record that opens a run: what each front end knows of it (the
// program, the job and its settings) and what the system tells of where
// it runs (time, host, file system, device, disk, free space).
#pragma once

#include "jobs/results.h"
#include "jobs/settings.h"

#include <QString>

namespace zfm {

// The facts of a run of `job` in `folder` by `program`, read now: the
// settings are the caller's to fill in. The free space is what the job
// plans from: for a fill that deletes the user's older junk files first and
// takes every block the caller may write (`clearingFill`), that room.
RunRecord newRunRecord(const QString &program, Job job, const QString &folder, bool clearingFill = false);
// How a read-back of this drive will read: past the cache; after the block
// device's cache is dropped (which takes root); or maybe from a cache.
ReadFrom readBackFrom(const DriveInfo &drive);

QString dataName(DataKind kind);   // "zero", "random", "stamped"

}   // namespace zfm
