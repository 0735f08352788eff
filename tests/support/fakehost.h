// SPDX-License-Identifier: GPL-3.0-or-later
// A plain stand-in for the main window: the jobs read its fields and write
// their captions and lines into it, and a test can act at any event point.
#pragma once

#include "jobs/jobhost.h"

#include <QStringList>
#include <functional>

namespace zfm::test {

class FakeHost : public JobHost {
public:
    QString text1 = QStringLiteral("1024"), text2 = QStringLiteral("1"), text3 = QStringLiteral("1");
    QString path;
    bool rnd = false, fill = false, frag = false;

    QString fsize = QStringLiteral("64"), time = QStringLiteral("Time"), free = QStringLiteral("Free");
    QString count4G = QStringLiteral("0"), fillD = QStringLiteral("0"), comp = QStringLiteral("0 Files complete");
    bool fsizeVisible = false, shapeVisible = false;
    std::uint32_t colour = 0xFF80FF;
    QStringList lines, messages, text2History, compHistory, fsizeHistory;
    int events = 0;
    bool closed = false;
    // Runs at every event point, with its number (1, 2, ...).
    std::function<void(int)> onEvent;

    QString sizeText() const override { return text1; }
    QString countText() const override { return text2; }
    void setCountText(const QString &t) override
    {
        text2 = t;
        text2History << t;
    }
    QString splitText() const override { return text3; }
    QString folder() const override { return path; }
    bool rndData() const override { return rnd; }
    bool fillDisk() const override { return fill; }
    bool fragment() const override { return frag; }
    void setFsizeCaption(const QString &c) override
    {
        fsize = c;
        fsizeHistory << c;
    }
    void setFsizeVisible(bool v) override { fsizeVisible = v; }
    void setTimeCaption(const QString &c) override { time = c; }
    void setFreeCaption(const QString &c) override { free = c; }
    void setFillPlan(const QString &c, const QString &r) override
    {
        count4G = c;
        fillD = r;
    }
    void setCompCaption(const QString &c) override
    {
        comp = c;
        compHistory << c;
    }
    void clearList() override { lines.clear(); }
    void addLine(const QString &l) override { lines << l; }
    void setShapeVisible(bool v) override { shapeVisible = v; }
    std::uint32_t shapeColour() const override { return colour; }
    void setShapeColour(std::uint32_t c) override { colour = c; }
    void processEvents() override
    {
        ++events;
        if (onEvent)
            onEvent(events);
    }
    bool closing() const override { return closed; }
    void message(const QString &t) override { messages << t; }
};

}   // namespace zfm::test
