// SPDX-License-Identifier: GPL-3.0-or-later
// Reading junk files back: every byte checked against what the program
// writes, every read timed on the drive (the file's cached pages are dropped
// first, and it is read with direct I/O where the file system allows).
#pragma once

#include "jobs/jobview.h"
#include "jobs/results.h"
#include "jobs/settings.h"
#include "storage/folder.h"

#include <QString>
#include <atomic>
#include <cstdint>
#include <optional>

namespace zfm {

struct VerifyOptions {
    QString folder;
    // What the files hold; none: stamped data, the only kind that names
    // each sector's file and place.
    std::optional<DataKind> kind;
    // Bytes per file as they were made (numbered and fragmented files); none:
    // the length stamped data names, or else the file's own length.
    std::optional<double> size;
    // Pieces per fragmented file: a RndData piece has a pattern of its own.
    double pieces = 1;
    // Stamped data a job has just written: only its files are read, each
    // checked against its run, whatever other runs the folder holds.
    std::optional<RunWritten> written;
    // Direct reads at once within each 64 MiB chunk read.
    std::size_t readsInFlight = kDefaultReadsInFlight;
    static constexpr std::size_t kDefaultReadsInFlight = 4;
};

struct VerifySummary {
    std::uint64_t files = 0;   // files of the runs checked
    std::uint64_t badFiles = 0;   // any verdict but ok
    std::uint64_t otherRunFiles = 0;   // junk files no run checked made
    std::uint64_t unstampedFiles = 0;   // of those, the ones that hold no stamp at all
    bool failed = false;   // the folder could not be read
    bool stopped = false;
    bool none = false;   // the folder holds no junk files
    bool unchecked = false;   // stamped data: no file held a stamp to check
    bool unproven = false;   // as written, but maybe read from a cache, or not all the free space written
    bool mayBeCached = false;   // what was read may have come from a cache
    std::uint64_t reservedForRoot = 0;   // after a fill: free space it could not write (held for root)
};

class Verifier {
public:
    // The records go to the view and, when given, to `results` as well.
    Verifier(JobView &view, Results *results = nullptr);

    // Reads back every ZindrelFile*.junk of the folder in name order, then
    // gives each file's record and the job's. After each chunk comes an event
    // point; `stop` ends the job there.
    VerifySummary run(const VerifyOptions &given, const StopToken &stop = StopToken());
    // From any thread, while it runs: the bytes the running job has read.
    std::uint64_t bytesRead() const { return m_bytesRead.load(std::memory_order_relaxed); }

private:
    ReadFrom readFromDrive(const Folder &folder);

    JobView &m_view;
    RecordsToView m_toView;
    ResultsTee m_records;   // to the view, and to whoever else keeps them
    std::atomic<std::uint64_t> m_bytesRead{0};
};

}   // namespace zfm
