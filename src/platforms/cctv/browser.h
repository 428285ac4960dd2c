#pragma once
// CCTV's placeholder browser module: public content, so it is always ready and always "logged in";
// it has the same entry points as the other platforms so that callers need no special case.
#include <string>
#include <utility>

namespace tarnwicket::platforms::cctv {

// (true, "CCTV 公开内容，无需登录").
std::pair<bool, std::string> check_cctv_ready();
// Always true, whatever it is given.
template <typename... Args>
bool verify_cctv_login(Args&&...) {
    return true;
}
// Prints that no login is needed and how to subscribe to a column instead.
void do_cctv_login();

}  // namespace tarnwicket::platforms::cctv
