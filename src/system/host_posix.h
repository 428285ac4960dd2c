#pragma once
// The name the kernel gives itself ("Linux", "FreeBSD"): the units for Linux are also what other
// POSIX systems build, and those systems have neither systemd-inhibit nor a promise of XDG autostart.
#include <string>
#include <sys/utsname.h>

namespace tarnwicket::system {

inline std::string posix_system_name() {
    struct utsname u {};
    if (::uname(&u) != 0) return "unknown";
    return u.sysname;
}

}  // namespace tarnwicket::system
