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
#include <utility>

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
    // How the job writes; the window's own by default.
    JobTuning jobTuning;

    // JobSettings, as the window reads its boxes.
    Job job() const override { return frag ? Job::Fragment : fill ? Job::Fill : Job::Make; }
    JobSizes sizes() const override { return window::sizesFromTexts(text1, text2, text3); }
    QString folder() const override { return path; }
    DataKind data() const override { return stamped ? DataKind::Stamped : rnd ? DataKind::Random : DataKind::Zero; }
    JobTuning tuning() const override { return jobTuning; }

    // JobView: the events in the window's words, by the window's own rule.
    void post(const JobEvent &e) override
    {
        const unsigned parts = window::apply(m_face, e);
        if (parts & window::kList) {
            if (std::exchange(m_face.listCleared, false))
                lines.clear();
            lines << std::exchange(m_face.lines, {});
        }
        if (parts & window::kText2)
            setText2(*m_face.text2);
        if (parts & window::kFsize)
            setFsize(m_face.fsize);
        if (parts & window::kFsizeShown)
            fsizeVisible = m_face.fsizeShown;
        if (parts & window::kShape) {
            shapeVisible = m_face.shapeShown;
            colour = m_face.colour;
        }
        if (parts & window::kPlan) {
            count4G = m_face.count4G;
            fillD = m_face.fillD;
        }
        if (parts & window::kComp)
            setComp(m_face.comp);
        if (parts & window::kTimeAndFree) {
            time = m_face.time;
            free = m_face.free;
        }
        std::visit(Overloaded{
                       [&](const ev::Failure &f) { messages << f.text; },
                       [&](const ev::Warning &w) { messages << w.text; },
                       [&](const ev::Refused &r) {
                           messages << refusalText(r.refusal,
                                                   r.refusal.setting() == Refusal::Size        ? text1
                                                       : r.refusal.setting() == Refusal::Count ? text2
                                                                                               : text3);
                       },
                       [&](const ev::SizeOver &) { messages << QStringLiteral("Size Over"); },
                       [](const auto &) {},
                   },
                   e);
    }
    bool eventPoint() override
    {
        ++events;
        if (onEvent)
            onEvent(events);
        return !closed;
    }

private:
    window::JobFace m_face;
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
