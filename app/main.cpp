// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/application.h"

// Hands the command line on and returns runApplication's exit code.
int main(int argc, char *argv[])
{
    return zfm::runApplication(argc, argv);
}
