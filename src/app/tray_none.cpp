/*
 * Covers builds without a tray: run_tray returns false at once.
 */
#include "app/tray.h"

namespace tarnwicket::app {

bool run_tray(const TrayMenu&) { return false; }
void stop_tray() {}

}  // namespace tarnwicket::app
