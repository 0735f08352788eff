// SPDX-License-Identifier: GPL-3.0-or-later
// The speed test: one test file of the program's own, written whole with
// stamped sectors (so that reads read real data, never holes), then timed
// reads and writes of it in the tests that disk-mark tools show, each for a
// time or a byte count, as many runs as asked; the file goes at the end
// unless it is kept. What a card's printed classes promise is judged from
// the figures.
#pragma once

#include "jobs/jobview.h"
#include "jobs/results.h"
#include "storage/timedio.h"

#include <QString>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace zfm {

// The profile's tests, each a read and a write test (the mix: one test,
// 70 % reads): SEQ1M Q8T1, SEQ1M Q1T1, RND4K Q32T1, RND4K Q1T1, RND4K Q1T1 mix.
enum class SpeedGroup { SeqQ8, SeqQ1, RndQ32, RndQ1, Mix };
inline constexpr std::array kSpeedGroups = {SpeedGroup::SeqQ8, SpeedGroup::SeqQ1, SpeedGroup::RndQ32, SpeedGroup::RndQ1,
                                            SpeedGroup::Mix};
QString speedGroupName(SpeedGroup g);   // "seq-q8", "seq-q1", "rnd-q32", "rnd-q1", "mix"
std::optional<SpeedGroup> speedGroupNamed(const QString &name);

inline constexpr std::uint64_t kSpeedFileDefault = std::uint64_t(1) << 30;
inline constexpr std::uint64_t kSpeedFileMin = std::uint64_t(16) << 20;

struct SpeedOptions {
    QString folder;
    std::uint64_t size = kSpeedFileDefault;   // the test file, rounded down to whole MiB
    double seconds = 5;   // each test's time, unless `bytes` is set
    std::uint64_t bytes = 0;
    int runs = 1;
    std::vector<SpeedGroup> groups;   // none: all
    // Set in every test chosen, where given.
    std::optional<std::size_t> block;
    std::optional<unsigned> depth, threads;
    IoEngine engine = IoEngine::Auto;
    bool keepFile = false;
    std::vector<ClassMark> claims;
};

// One test as it will run.
struct SpeedTestPlan {
    QString test;   // "SEQ1M Q8T1"
    QString kind;   // "read", "write", "mix"
    IoPlan plan;
};
std::vector<SpeedTestPlan> speedTestsOf(const SpeedOptions &options);

// A mark judged on a run's figures: its sustained write, and the best
// random 4 KiB reads and writes a second of its tests (a figure no test
// measured is none).
MarkVerdict judgeMark(const ClassMark &mark, double sustainedMBps, const std::vector<SpeedTestRecord> &tests);

// The slowest stretch of `window` bytes while a file was written in steps:
// each step's bytes and the moment (ms) it was done, from the start at 0.
double slowestStretchMBps(const std::vector<std::pair<std::uint64_t, double>> &steps, std::uint64_t window);

class SpeedTester {
public:
    explicit SpeedTester(JobView &view) : m_view(view) {}
    // Posts ev::SpeedFileWritten once the file is written, ev::SpeedTestDone
    // after each test and ev::SpeedDone at the end; a failure as
    // ev::Failure. `stop` ends the run within the operations in flight.
    SpeedRecord run(const SpeedOptions &options, const StopToken &stop = StopToken());

private:
    JobView &m_view;
};

}   // namespace zfm
