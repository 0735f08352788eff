// SPDX-License-Identifier: GPL-3.0-or-later
// The records as zfm's text shows them; CSV and JSON are made from the field
// tables (recordfields.h), the window's lines in results.h.
#pragma once

#include "jobs/results.h"

#include <QString>
#include <cstdint>

namespace zfm {

// zfm's renderings, each a line without its newline.
QString textLine(const FileRecord &r);   // verify's per-file line (others: the list line)
QString textLine(const ChunkRecord &r);
QString textSummary(const JobRecord &r);   // the lines after the records
// The run's first line, and what it warns of (empty when nothing).
QString textLine(const RunRecord &r);
QString runWarning(const RunRecord &r);
// verify: "the drive holds 7.45 GiB as written of 7.45 GiB written", or
// "only ...", with the first byte that is not; empty when nothing was read.
QString capacityLine(const JobRecord &r);
// "7.45 GiB", "31.9 GiB", "512 MiB", "100 bytes": three figures.
QString sizeText(std::uint64_t bytes);
// What verify says when what it read may have come from a cache.
QString mayBeCachedAdvice();
// What a check says of the free space it could not write, held for root:
// "the last 96.0 MiB of the free space (reserved for root) were not checked: ...".
QString reservedForRootLine(std::uint64_t bytes);
// The probe's verdict in words, and what it proves ("... no sign of a fake").
QString textSummary(const ProbeRecord &r);
// Why an unproven probe proves nothing: a cache, or space it could not reach.
QString unprovenWhy(const ProbeRecord &r);
// The speed test: its file written, a test's line, a mark's verdict with
// its figures and bars, and what the verdicts are worth.
QString speedFileLine(std::uint64_t bytes, double ms, double sustainedMBps, WriteIo io);
QString textLine(const SpeedTestRecord &r);
QString markLine(const MarkVerdict &v);
QString marksCaveat();

}   // namespace zfm
