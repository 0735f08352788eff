// SPDX-License-Identifier: GPL-3.0-or-later
// Reading junk files back: every byte checked against what the program
// writes, every read timed on the drive (the file's cached pages are dropped
// first, and it is read with direct I/O where the file system allows).
#pragma once

#include "jobs/jobhost.h"
#include "jobs/results.h"

#include <QString>
#include <cstdint>
#include <optional>

namespace zfm {

enum class DataKind { Zero, Random, Stamped };

struct VerifyOptions {
    // What the files hold; none: told by each file's first sector.
    std::optional<DataKind> kind;
    // Bytes per file as they were made (numbered and fragmented files); none:
    // the length stamped data names, or else the file's own length.
    std::optional<double> size;
    // Pieces per fragmented file: a RndData piece has a pattern of its own.
    double pieces = 1;
};

struct VerifySummary {
    std::uint64_t files = 0;
    std::uint64_t badFiles = 0;   // any verdict but ok
    bool failed = false;   // a file could not be opened or read
    bool stopped = false;
    bool none = false;   // the folder holds no junk files
};

class Verifier {
public:
    Verifier(JobHost &host, Results *results);

    // Reads back every ZindrelFile*.junk of the host's folder in name order.
    // After each chunk the host's events run; stop() ends the job there.
    VerifySummary run(const VerifyOptions &options);
    void stop() { m_stop = true; }

private:
    JobHost &m_host;
    Results *m_results;
    bool m_stop = false;
};

}   // namespace zfm
