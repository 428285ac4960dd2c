/*
 * Passes the command line unchanged to launcher_main and exits with its result.
 */
#include "app/launcher.h"

int main(int argc, char** argv) { return tarnwicket::app::launcher_main(argc, argv); }
