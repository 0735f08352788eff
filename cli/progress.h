// SPDX-License-Identifier: GPL-3.0-or-later
// The status line on stderr while a job runs: file i/N, bytes done, percent,
// the current rate and the time left, redrawn at most 10 times a second.
#pragma once

#include "jobs/results.h"

#include <QString>
#include <cstdint>
#include <deque>
#include <utility>

namespace zfm::cli {

class Progress {
public:
    // Draws only when `enabled` (stderr is a terminal and not --quiet).
    explicit Progress(bool enabled) : m_enabled(enabled) {}

    void begin(const JobStart &start);
    void fileDone(std::uint64_t bytes);
    void chunkDone(std::uint64_t bytes);
    // Fragmented files grow side by side: each now holds this many bytes.
    void eachHolds(std::uint64_t bytes);
    void tick();   // at every event point
    void clear();   // before anything else goes to the terminal, and at the end

    // The line as it would be drawn now; empty before a job starts.
    QString line(double nowMs);

private:
    std::uint64_t done() const;
    void draw(double nowMs);

    bool m_enabled;
    bool m_running = false, m_drawn = false;
    JobStart m_start;
    double m_startMs = 0, m_lastDraw = -1e9;
    std::uint64_t m_files = 0, m_fileBytes = 0, m_chunkBytes = 0, m_eachHolds = 0;
    std::deque<std::pair<double, std::uint64_t>> m_samples;   // (ms, bytes done), the last second or so
};

}   // namespace zfm::cli
