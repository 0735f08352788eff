// SPDX-License-Identifier: GPL-3.0-or-later
// What a job runs with, as typed values, and where it reads them when it
// needs them: the window over its boxes, zfm over its options, a test over
// its fields. Each front end turns its own texts into these.
#pragma once

#include "jobs/results.h"
#include "storage/writers.h"

#include <QString>
#include <cstdint>

namespace zfm {

enum class DataKind { Zero, Random, Stamped };

// A job's numbers as they were set: a size may hold a fraction of a byte
// (the jobs round it to whole bytes once), a count need not be whole.
struct JobSizes {
    double size = 1024;   // bytes per file
    double count = 1;   // files
    double pieces = 1;   // pieces per fragmented file
    bool operator==(const JobSizes &) const = default;
};

// What a terminal front end asks of a job beyond the window's settings;
// the window's jobs run with none of it.
struct JobTuning {
    WritePacing pacing;   // writes in steps, Stop within them, a rate cap
    std::uint64_t leave = 0;   // Fill Disk leaves this many bytes free
    // The numbered job's space check counts this program's own files that
    // the job is about to replace as free space.
    bool replacedCountsAsFree = false;
    // Fill Disk first deletes the folder's older junk files (this program's
    // names only, as Del Files does), so that the drive really fills.
    bool fillClearsOldFiles = false;
    // Fill Disk plans from every free block the caller can write: the root
    // reserve too, where the caller may use it. The window plans from what
    // an unprivileged user may write, as designed.
    bool fillTakesWhatCallerCanWrite = false;
    // Whole files straight to the drive where it takes that, with this many
    // writes at once (see Writer::setDirectWrites).
    bool directWrites = true;
    std::size_t writesInFlight = Writer::kDefaultInFlight;
};

class JobSettings {
public:
    virtual ~JobSettings() = default;
    // The job the Make command runs: Job::Make (numbered files), Job::Fill or Job::Fragment.
    virtual Job job() const = 0;
    // Read once, as the job starts.
    virtual JobSizes sizes() const = 0;
    // Read again for every numbered or Fill Disk file: a folder chosen at an
    // event point takes effect at the next file.
    virtual QString folder() const = 0;
    // Read again for every file and piece.
    virtual DataKind data() const = 0;
    // Read once, as the job starts.
    virtual JobTuning tuning() const { return {}; }
};

// The settings of a front end whose jobs are given theirs another way (the
// drive check, a CSV read on the runner): none to read.
class NoSettings final : public JobSettings {
public:
    Job job() const override { return Job::Make; }
    JobSizes sizes() const override { return {}; }
    QString folder() const override { return {}; }
    DataKind data() const override { return DataKind::Zero; }
};

}   // namespace zfm
