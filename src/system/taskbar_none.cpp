// Only Windows shows a taskbar button for an off-screen window; elsewhere there is nothing to take away.
#include "system/taskbar.h"

namespace tarnwicket::system {

void hide_offscreen_taskbar_button(int, double) {}

}  // namespace tarnwicket::system
