/*
 * Passes the command line unchanged to server_main and exits with its result.
 */
#include "app/launcher.h"

int main(int argc, char** argv) { return tarnwicket::app::server_main(argc, argv); }
