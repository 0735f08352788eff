// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace zfm {

// Creates the main window, shows it and runs the event loop.
int runApplication(int argc, char *argv[]);

}   // namespace zfm
