// SPDX-License-Identifier: GPL-3.0-or-later
// The quick probe: does the drive keep what is written at the far end of
// its free space? The free space is reserved without writing it (one file,
// or a few where a file cannot be that long), stamped blocks are written at
// places spread over it, densest at the end, and read back past the cache;
// then again between the last place that held and the first that did not,
// until the drive's real size is known closely. Seconds on any drive size,
// where filling it takes hours; what it proves is less: the places it
// checked, not every byte, and not the speed over the whole drive.
#pragma once

#include "jobs/jobview.h"
#include "jobs/results.h"

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace zfm {

struct ProbeOptions {
    QString folder;
    // Probe although the drive holds other files, which a counterfeit drive
    // may lose (its lost writes land on its low addresses).
    bool yes = false;
    bool keepFiles = false;   // leave the probe's files in place
    std::uint64_t leave = 0;   // bytes to leave free, besides the probe's own margin
    // A whole block device instead of a folder's free space (root; any
    // content or none): each block is read and kept before it is written and
    // put back at the end, in memory and, when named, in `backup` on another
    // drive; `destructive` keeps nothing, for a device to be emptied anyway.
    QString device;
    QString backup;
    bool destructive = false;
};

// What putting a device's kept blocks back did.
struct RestoreResult {
    std::uint64_t blocks = 0;   // written back
    std::uint64_t failed = 0;   // that could not be written, or read back otherwise
    QString error;   // the first failure, or why the backup could not be used
    bool ok() const { return error.isEmpty() && failed == 0; }
};

// Puts back what a device probe kept in `backup` (`zfm probe --restore`),
// the last block written first, and reads each back to check.
RestoreResult restoreFromBackup(const QString &backup, const QString &device);

// The bytes of each stamped block the probe writes.
inline constexpr std::uint64_t kProbeBlock = 4096;

// A stretch of the reserved space: where a file's bytes lie.
struct ProbeSpan {
    std::uint64_t file = 1;   // the probe file's number
    std::uint64_t offset = 0;   // in the file
    std::uint64_t where = 0;   // on the device, or in the reserved space
    std::uint64_t length = 0;
};

// The first round's places in [0, end), blocks that lie whole in `spans`:
// every multiple of a power-of-two spacing (about 256 of them, at least
// 1 MiB apart), so that a drive that wraps at a multiple of it folds one
// place onto another; as many again in the last sixteenth; and the last
// block there is.
std::vector<std::uint64_t> firstPlaces(const std::vector<ProbeSpan> &spans, std::uint64_t end);
// A further round's places strictly between low and high, as evenly spread.
std::vector<std::uint64_t> placesBetween(const std::vector<ProbeSpan> &spans, std::uint64_t low, std::uint64_t high,
                                         std::size_t count);

// What the blocks read back tell: honest when every one held; else the
// data stays as written below `low` and is lost from `high` on, and
// `lostAs` says how the block at `high` read back. A block that holds
// another's data shares a cell with it, so the higher of the two lies past
// the real size, and a drive that wraps does so at most at their distance.
// A block that failed with an I/O error below one that held is a bad block,
// not a boundary: the drive keeps what is written past it.
struct HeldBounds {
    bool honest = true;
    std::uint64_t low = 0, high = 0;
    PointState lostAs = PointState::Ok;
    std::uint64_t badBlocks = 0;   // failed with an I/O error, below a block that held
    std::optional<std::uint64_t> firstBad;   // the lowest of them
    bool folded = false;   // some block held another's data: the drive wraps
    bool keptNone() const { return !honest && low == 0 && high == 0; }
};
// `foldsAt`: a distance at which the drive was seen to put two blocks in one cell.
HeldBounds heldBounds(const std::vector<ProbePointRecord> &points, std::uint64_t end,
                      std::optional<std::uint64_t> foldsAt = std::nullopt);

class Prober {
public:
    explicit Prober(JobView &view) : m_view(view) {}
    // Runs the probe, with an event point after every few blocks; `stop`
    // ends it there. The probe's files are deleted at the end unless kept.
    ProbeRecord run(const ProbeOptions &options, const StopToken &stop = StopToken());

private:
    JobView &m_view;
};

}   // namespace zfm
