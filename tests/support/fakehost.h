// SPDX-License-Identifier: GPL-3.0-or-later
// A plain stand-in for the main window: the jobs read its fields as the
// window reads its boxes, and its captions and lines take the window's own
// words for the jobs' events, so a test can check them and act at any
// event point.
#pragma once

#include "app/windowtexts.h"
#include "jobs/jobview.h"
#include "jobs/settings.h"

#include <QStringList>
#include <functional>

namespace zfm::test {

class FakeHost : public JobSettings, public JobView {
public:
    QString text1 = QStringLiteral("1024"), text2 = QStringLiteral("1"), text3 = QStringLiteral("1");
    QString path;
    bool rnd = false, fill = false, frag = false, stamped = false;

    QString fsize = QStringLiteral("64"), time = QStringLiteral("Time"), free = QStringLiteral("Free");
    QString count4G = QStringLiteral("0"), fillD = QStringLiteral("0"), comp = QStringLiteral("0 Files complete");
    bool fsizeVisible = false, shapeVisible = false;
    std::uint32_t colour = window::kShapeColour;
    QStringList lines, messages, text2History, compHistory, fsizeHistory;
    int events = 0;
    bool closed = false;
    // Runs at every event point, with its number (1, 2, ...).
    std::function<void(int)> onEvent;

    // JobSettings, as the window reads its boxes.
    Job job() const override { return frag ? Job::Fragment : fill ? Job::Fill : Job::Make; }
    JobSizes sizes() const override { return window::sizesFromTexts(text1, text2, text3); }
    QString folder() const override { return path; }
    DataKind data() const override { return stamped ? DataKind::Stamped : rnd ? DataKind::Random : DataKind::Zero; }

    // JobView, in the window's words.
    void jobBegun() override
    {
        lines.clear();
        shapeVisible = true;
    }
    void jobEnded(const JobRecord &r) override
    {
        shapeVisible = false;
        fsizeVisible = false;
        if (const QString l = listLine(r); !l.isEmpty())
            lines << l;
        time = timeCaption(r);
        free = freeCaption(r);
    }
    void fileDone(const FileRecord &r) override
    {
        if (const QString l = listLine(r); !l.isEmpty())
            lines << l;
    }
    void flipped() override { colour = window::flipBlue(colour); }
    void fileProgressShown(bool shown) override
    {
        setFsize(window::fsizeAtStart());
        fsizeVisible = shown;
    }
    void chunkWritten(std::uint64_t chunk) override { setFsize(window::fsizeAfterChunk(chunk)); }
    void numberedFile(std::uint64_t i, double count) override { setText2(window::countDuring(i, count)); }
    void numberedDone(double count) override { setText2(window::countAfter(count)); }
    void pieceWritten(std::uint64_t, double eachHolds) override { setFsize(window::fsizeHeld(eachHolds)); }
    void fillPlanned(const std::optional<FillPlan> &plan) override
    {
        count4G = window::planCount(plan);
        fillD = window::planRest(plan);
    }
    void fillStarted() override { setComp(window::fillStart()); }
    void fillStep(std::uint64_t filesComplete) override { setComp(fillStepLine(filesComplete)); }
    void processEvents() override
    {
        ++events;
        if (onEvent)
            onEvent(events);
    }
    bool closing() const override { return closed; }
    void failure(const QString &t) override { messages << t; }
    void refusal(const Refusal &r) override
    {
        messages << refusalText(r,
                                r.setting() == Refusal::Size        ? text1
                                    : r.setting() == Refusal::Count ? text2
                                                                    : text3);
    }
    void sizeOver(double, std::uint64_t) override { messages << QStringLiteral("Size Over"); }

private:
    void setText2(const QString &t)
    {
        text2 = t;
        text2History << t;
    }
    void setFsize(const QString &c)
    {
        fsize = c;
        fsizeHistory << c;
    }
    void setComp(const QString &c)
    {
        comp = c;
        compHistory << c;
    }
};

}   // namespace zfm::test
