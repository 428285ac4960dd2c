#include "app/launcher.h"

int main() { return tarnwicket::app::launcher_main(); }
