// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/windowtexts.h"

#include "storage/formats.h"

#include <cmath>

namespace zfm::window {

JobSizes sizesFromTexts(const QString &size, const QString &count, const QString &split)
{
    // Filled by position, so the order size, count, split has to match what JobSizes expects.
    return {toNumber(size), toNumber(count), toNumber(split)};
}

QString countDuring(std::uint64_t i, double count)
{
    return plain(static_cast<double>(i)) + u'/' + plain(count);
}

QString countAfter(double count)
{
    return plain(count);
}

QString fsizeAtStart()
{
    return QStringLiteral("0");
}

QString fsizeAfterChunk(std::uint64_t chunk)
{
    // Multiplied as a double, so a large chunk number cannot wrap; chunk 3 gives 192.
    return plain(64.0 * static_cast<double>(chunk));
}

QString fsizeHeld(double eachHolds)
{
    // Rounded down, so a file holding 1.5 MiB shows 1 and one under a MiB shows 0: the caption
    // does not claim more than the file holds.
    return plain(std::floor(eachHolds / kMiB));
}

QString planCount(const std::optional<FillPlan> &plan)
{
    // Tests whether there is a plan, not its value: a plan of zero files still shows its number
    // and not "?".
    return plan ? plain(static_cast<double>(plan->count)) : QStringLiteral("?");
}

QString planRest(const std::optional<FillPlan> &plan)
{
    return plan ? plain(static_cast<double>(plan->rest)) : QStringLiteral("?");
}

QString fillStart()
{
    return QStringLiteral("Start DiskFill");
}

// Picks the handler by the event's type; each changes `face` and returns the bits of the parts it
// touched, so the caller can refresh just those. The generic handler at the end takes each type
// without one of its own, so a new event type compiles unnoticed and changes nothing until it gets
// a handler here.
unsigned apply(JobFace &face, const JobEvent &e)
{
    return std::visit(Overloaded{
                          [&](const ev::Begun &) -> unsigned {
                              // Lines not yet taken belong to the list being emptied. Those added
                              // later are for the new one, so a reader has to act on listCleared
                              // before it appends them; the flag is not reset here.
                              face.lines.clear();
                              face.listCleared = true;
                              face.shapeShown = true;
                              return kList | kShape;
                          },
                          [&](const ev::Ended &r) -> unsigned {
                              face.shapeShown = false;
                              // Hides the label but keeps its text; the next FileProgress sets
                              // that anew.
                              face.fsizeShown = false;
                              face.time = timeCaption(r.record);
                              face.free = freeCaption(r.record);
                              // An empty line adds nothing, and kList then stays out of the
                              // result.
                              if (const QString l = listLine(r.record); !l.isEmpty()) {
                                  face.lines << l;
                                  return kShape | kFsizeShown | kTimeAndFree | kList;
                              }
                              return kShape | kFsizeShown | kTimeAndFree;
                          },
                          [&](const ev::FileDone &r) -> unsigned {
                              const QString l = listLine(r.record);
                              if (l.isEmpty())
                                  return 0;
                              face.lines << l;
                              return kList;
                          },
                          [&](const ev::Flipped &) -> unsigned {
                              // Flipping twice restores the colour: 0xFF80FF becomes 0x0080FF,
                              // then 0xFF80FF again. Begun does not reset it, so a job starts with
                              // the colour the last one left.
                              face.colour = flipBlue(face.colour);
                              return kShape;
                          },
                          [&](const ev::FileProgress &p) -> unsigned {
                              // Reset even when the label stays hidden, so an earlier file's
                              // figure cannot reappear.
                              face.fsize = fsizeAtStart();
                              face.fsizeShown = p.shown;
                              return kFsize | kFsizeShown;
                          },
                          [&](const ev::ChunkWritten &c) -> unsigned {
                              face.fsize = fsizeAfterChunk(c.chunk);
                              return kFsize;
                          },
                          [&](const ev::NumberedFile &n) -> unsigned {
                              face.text2 = countDuring(n.file, n.count);
                              return kText2;
                          },
                          [&](const ev::NumberedDone &n) -> unsigned {
                              face.text2 = countAfter(n.count);
                              return kText2;
                          },
                          [&](const ev::PieceWritten &p) -> unsigned {
                              face.fsize = fsizeHeld(p.eachHolds);
                              return kFsize;
                          },
                          [&](const ev::FillPlanned &p) -> unsigned {
                              face.count4G = planCount(p.plan);
                              face.fillD = planRest(p.plan);
                              return kPlan;
                          },
                          [&](const ev::FillStarted &) -> unsigned {
                              face.comp = fillStart();
                              return kComp;
                          },
                          [&](const ev::FillStep &f) -> unsigned {
                              face.comp = fillStepLine(f.filesComplete);
                              return kComp;
                          },
                          [](const auto &) -> unsigned { return 0; },
                      },
                      e);
}

}   // namespace zfm::window
