// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's own words for what the jobs tell it, and how it reads
// its settings from its text boxes. Plain functions of texts and numbers, so
// that the window and the tests' stand-in for it show the same captions.
#pragma once

#include "jobs/jobview.h"
#include "jobs/settings.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

namespace zfm::window {

// Text1, Text2 and Text3 by lenient conversion: the leading number of each,
// 0 for a text without one.
JobSizes sizesFromTexts(const QString &size, const QString &count, const QString &split);

// The busy shape's colour, blue-green-red; it flips its blue byte after
// each file, piece and chunk.
inline constexpr std::uint32_t kShapeColour = 0xFF80FF;
inline constexpr std::uint32_t flipBlue(std::uint32_t bgr)
{
    return bgr ^ 0xFF0000U;
}

// Text2 while numbered file i of `count` is written: "3/16"; afterwards the
// count as plain number text.
QString countDuring(std::uint64_t i, double count);
QString countAfter(double count);

// LabelFsize: "0" as a numbered or Fill Disk job starts, the MiB of a file
// written after each 64 MiB chunk, the MiB each fragmented file holds after
// a pass.
QString fsizeAtStart();
QString fsizeAfterChunk(std::uint64_t chunk);
QString fsizeHeld(double eachHolds);

// Count4G and FillD: the plan, "?" for both when the free space is unknown.
QString planCount(const std::optional<FillPlan> &plan);
QString planRest(const std::optional<FillPlan> &plan);

// Labelcomp as Fill Disk starts; its steps are fillStepLine() (jobs/results.h).
QString fillStart();

// What a job's events set in the window: its captions, the busy shape and
// the lines the list gains, as the design gives them. The window and the
// tests' stand-in for it both take them from apply().
struct JobFace {
    std::optional<QString> text2;   // the count box, as the job last set it
    QString fsize = QStringLiteral("64");   // LabelFsize
    bool fsizeShown = false;
    bool shapeShown = false;   // Shape1
    std::uint32_t colour = kShapeColour;
    QString count4G = QStringLiteral("0"), fillD = QStringLiteral("0");
    QString comp = QStringLiteral("0 Files complete");   // Labelcomp
    QString time = QStringLiteral("Time"), free = QStringLiteral("Free");   // LabelTime, LabelFree
    bool listCleared = false;   // the list was emptied since the window last looked
    QStringList lines;   // lines the list gained since the window last looked
};

// The parts of a JobFace an event changes.
enum FacePart : unsigned {
    kText2 = 1U << 0,
    kFsize = 1U << 1,
    kShape = 1U << 2,
    kPlan = 1U << 3,
    kComp = 1U << 4,
    kTimeAndFree = 1U << 5,
    kList = 1U << 6,
    kFsizeShown = 1U << 7,
};

// What `e` makes of `face`: the parts it changed. Records and messages
// change none.
unsigned apply(JobFace &face, const JobEvent &e);

}   // namespace zfm::window
