// SPDX-License-Identifier: GPL-3.0-or-later
// The status line while jobs run: for one job, file i/N, bytes done,
// percent, the rate and the time left; for jobs in several folders, each
// one's percent and rate. It is drawn from the program's main thread.
#pragma once

#include "jobs/progress.h"

#include <QString>
#include <vector>

namespace zfm::cli {

// The line for these lanes now, or empty when none runs.
QString statusLine(const std::vector<Lane *> &lanes, double nowMs);

}   // namespace zfm::cli
