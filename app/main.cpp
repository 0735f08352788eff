#include "app/application.h"

int main(int argc, char *argv[]) { return zfm::runApplication(argc, argv); }
