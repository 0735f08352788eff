// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace zfm {

// Creates the main window, shows it and runs the event loop; without a
// display, says so and returns 1.
int runApplication(int argc, char *argv[]);
// Whether the window has somewhere to be drawn: a display, or a platform
// Qt is told to use.
bool hasDisplay(int argc, char *argv[], const char *display, const char *wayland, const char *platform);

}   // namespace zfm
