// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <cstdint>

namespace zfm {

// Milliseconds of a steady clock, kept as a signed 32-bit number; an elapsed
// time is a later reading minus an earlier one.
inline std::int32_t tickMs()
{
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    return static_cast<std::int32_t>(std::uint32_t(std::uint64_t(ms)));
}

// Milliseconds of the same steady clock to the nanosecond, for the records
// of what a job measured.
inline double preciseMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// b - a with 32-bit wrap, as the tick count does.
inline std::int32_t elapsedMs(std::int32_t a, std::int32_t b)
{
    return static_cast<std::int32_t>(std::uint32_t(b) - std::uint32_t(a));
}

}   // namespace zfm
