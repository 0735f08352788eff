// SPDX-License-Identifier: GPL-3.0-or-later
// How far a running job has got: files i/N, bytes done, the rate over the
// last second or so, and the time left. A job's records and its writer's
// own count of bytes feed it from the job's thread; a front end reads it
// from its own (zfm's status line, Check drive's bars).
#pragma once

#include "jobs/results.h"

#include <QString>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace zfm {

class Lane {
public:
    explicit Lane(QString label) : m_label(std::move(label)) {}

    // The bytes a job's writer has handed to the system, counted from any
    // point: the lane takes the difference from the job's start.
    void setCounter(std::function<std::uint64_t()> counter);

    void begin(const JobStart &start, double nowMs);
    void fileDone(std::uint64_t bytes);
    void chunkDone(std::uint64_t bytes);
    // Fragmented files grow side by side: each now holds this many bytes.
    void eachHolds(std::uint64_t bytes);
    void end();

    const QString &label() const { return m_label; }

    // What the line shows of this lane now; rate in MiB/s.
    struct Reading {
        bool running = false;
        std::uint64_t files = 0, filesDone = 0, done = 0, total = 0;
        double rate = 0;
        std::optional<double> secondsLeft;
    };
    Reading read(double nowMs);

private:
    mutable std::mutex m_mutex;
    QString m_label;
    std::function<std::uint64_t()> m_counter;
    std::uint64_t m_counterBase = 0;
    bool m_running = false;
    JobStart m_start;
    double m_startMs = 0;
    std::uint64_t m_files = 0, m_fileBytes = 0, m_chunkBytes = 0, m_eachHolds = 0;
    std::deque<std::pair<double, std::uint64_t>> m_samples;   // (ms, bytes done), the last second or so
};

}   // namespace zfm
