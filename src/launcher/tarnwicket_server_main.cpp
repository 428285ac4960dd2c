#include "app/launcher.h"

int main() { return tarnwicket::app::server_main(); }
