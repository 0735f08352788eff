// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's state that it keeps to itself, for the tests and the
// benchmarks to look at: inspect(window).busy().
#pragma once

#include "app/form1.h"

namespace zfm {

// What the window keeps to itself, as the tests look at it.
class Form1Inspection {
public:
    explicit Form1Inspection(Form1 &f) : m_f(f) {}
    WriteBuffer &buffer() { return m_f.buffer(); }
    bool stopRequested() const { return m_f.stopRequested(); }
    bool busy() const { return m_f.busy(); }
    void showJobEvents() { m_f.showJobEvents(); }
    bool closing() const { return m_f.closing(); }
    Form2 *aboutWindow() const { return m_f.aboutWindow(); }
    SpeedGraph *speedGraph() const { return m_f.speedGraph(); }
    CheckWindow *checkWindow() const { return m_f.checkWindow(); }
    const RecordLog &records() const { return m_f.records(); }

private:
    Form1 &m_f;
};

inline Form1Inspection inspect(Form1 &f)
{
    return Form1Inspection(f);
}

}   // namespace zfm
