#include "cli/terminal.h"

int main(int argc, char *argv[]) { return zfm::cli::run(argc, argv); }
