// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/terminal.h"

// Hands the arguments to `run` and returns its result as exit status.
int main(int argc, char *argv[])
{
    return zfm::cli::run(argc, argv);
}
