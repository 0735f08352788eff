// SPDX-License-Identifier: GPL-3.0-or-later
// What a job shows while it runs, and asks of whoever runs it, as typed
// events: the window turns them into its captions and colours, zfm into its
// progress line, a test into what it checks. The records of what was
// measured come through the same interface (Results).
#pragma once

#include "jobs/refusal.h"
#include "jobs/results.h"

#include <QString>
#include <cstdint>
#include <optional>

namespace zfm {

// Fill Disk's plan: files of kFillFileBytes, and the remainder.
struct FillPlan {
    std::uint64_t count = 0;
    std::uint64_t rest = 0;
};

class JobView : public Results {
public:
    // The Make command's frame: it begins (the list emptied, the busy shape
    // shown) and ends with the job's record (the shape hidden, the time and
    // the free space shown).
    virtual void jobBegun() {}
    virtual void jobEnded(const JobRecord &r) { (void)r; }
    // After each file, piece and chunk: the busy shape flips its colour.
    virtual void flipped() {}

    // Numbered and Fill Disk jobs show a file's progress from their start,
    // and hide it at the end; chunk 1, 2, ... of a whole file is written.
    virtual void fileProgressShown(bool shown) { (void)shown; }
    virtual void chunkWritten(std::uint64_t chunk) { (void)chunk; }

    // Numbered files: file i of `count` (as set) is next; the job is over.
    virtual void numberedFile(std::uint64_t i, double count) { (void)i, (void)count; }
    virtual void numberedDone(double count) { (void)count; }

    // Fragmented files: a piece of pass `pass` went to a file; after the pass
    // each file holds `eachHolds` bytes as the settings give them.
    virtual void pieceWritten(std::uint64_t pass, double eachHolds) { (void)pass, (void)eachHolds; }

    // Fill Disk: the plan for the folder's free space (none when it cannot
    // be read), the job's start, and the files complete so far.
    virtual void fillPlanned(const std::optional<FillPlan> &plan) { (void)plan; }
    virtual void fillStarted() {}
    virtual void fillStep(std::uint64_t filesComplete) { (void)filesComplete; }

    // An event point: let the user act. Afterwards the job asks closing():
    // the window may have been closed meanwhile.
    virtual void processEvents() {}
    virtual bool closing() const { return false; }

    // A failure that ends the job, with its message; something the user
    // should know that does not end it; a setting refused before anything
    // was written; the numbered job's space check ("Size Over").
    virtual void failure(const QString &message) = 0;
    virtual void warning(const QString &text) { failure(text); }
    virtual void refusal(const Refusal &r) = 0;
    virtual void sizeOver(double needed, std::uint64_t free) = 0;
};

}   // namespace zfm
