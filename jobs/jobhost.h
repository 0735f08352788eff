// SPDX-License-Identifier: GPL-3.0-or-later
// What a job reads from the window and shows in it. The main window
// implements this; tests drive the jobs through a plain fake of it.
#pragma once

#include <QString>
#include <cstdint>

namespace zfm {

class JobHost {
public:
    virtual ~JobHost() = default;

    // Settings, read when the job needs them.
    virtual QString sizeText() const = 0;   // Text1: bytes per file
    virtual QString countText() const = 0;   // Text2: number of files
    virtual void setCountText(const QString &text) = 0;
    virtual QString splitText() const = 0;   // Text3: pieces per fragmented file
    virtual QString folder() const = 0;   // LabelPath: the target folder
    virtual bool rndData() const = 0;   // checkRndm
    virtual bool fillDisk() const = 0;   // Check1
    virtual bool fragment() const = 0;   // Check2
    // Stamped sectors instead of zero or RndData bytes; the window never asks for them.
    virtual bool stampedData() const { return false; }

    // Captions.
    virtual void setFsizeCaption(const QString &caption) = 0;   // LabelFsize
    virtual void setFsizeVisible(bool visible) = 0;
    virtual void setTimeCaption(const QString &caption) = 0;   // LabelTime
    virtual void setFreeCaption(const QString &caption) = 0;   // LabelFree
    virtual void setFillPlan(const QString &count, const QString &rest) = 0;   // Count4G, FillD
    virtual void setCompCaption(const QString &caption) = 0;   // Labelcomp

    // The result list.
    virtual void clearList() = 0;
    virtual void addLine(const QString &line) = 0;

    // The busy shape; colours are blue-green-red.
    virtual void setShapeVisible(bool visible) = 0;
    virtual std::uint32_t shapeColour() const = 0;
    virtual void setShapeColour(std::uint32_t bgr) = 0;

    // Let the window process pending events. Afterwards the job asks
    // closing(): the window may have been closed meanwhile.
    virtual void processEvents() = 0;
    virtual bool closing() const = 0;

    // One message box with an OK button; returns when it is closed.
    virtual void message(const QString &text) = 0;
    // Something the user should know that does not end the job.
    virtual void warn(const QString &text) { message(text); }
    // A setting the job refused before writing anything: shown as a message.
    virtual void refuse(const QString &text) { message(text); }
    // The numbered job's space check failed: `needed` bytes, `free` free.
    virtual void sizeOver(double needed, std::uint64_t free)
    {
        (void)needed, (void)free;
        refuse(QStringLiteral("Size Over"));
    }
};

}   // namespace zfm
