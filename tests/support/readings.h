// SPDX-License-Identifier: GPL-3.0-or-later
// The job's free-space and clock readings for a test: the drive's and the
// system's, unless the test sets its own.
#pragma once

#include "jobs/maker.h"

#include <functional>

namespace zfm::test {

struct Readings {
    FreeSpaceFn free;
    std::function<std::int32_t()> clock;

    // Seams that ask these at every reading, so a test may set them at any time.
    MakerSeams seams()
    {
        return {[this](const QString &p) { return free ? free(p) : getFreeSpace(p); },
                [this] { return clock ? clock() : tickMs(); }};
    }
};

}   // namespace zfm::test
