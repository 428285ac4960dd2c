/*
 * Builds the text and the paths that the per-system units use to start the client at login: quoted
 * command forms, the XDG desktop entry, the launch-agent property list and the places where those
 * two live. The text builders turn an executable path into a string and touch no file. The path
 * functions read the environment afresh on each call, so enable, disable and is_enabled meet at
 * the same file as long as those variables do not change between calls.
 */
#include "system/autostart.h"

#include <cstdlib>

#include "util/escape.h"

namespace tarnwicket::system::autostart {

namespace {

namespace fs = std::filesystem;

bool has_blank(const std::string& s) { return s.find_first_of(" \t") != std::string::npos; }

// An empty variable counts as unset. When neither variable helps, the result is the current
// directory, so the paths built on it then depend on where the process was started.
fs::path home_dir() {
    const char* home = std::getenv("HOME");
    if (home && *home) return fs::path(home);
    const char* profile = std::getenv("USERPROFILE");
    if (profile && *profile) return fs::path(profile);
    return fs::current_path();
}

}  // namespace

std::string launch_command(const std::string& exe) { return has_blank(exe) ? "\"" + exe + "\"" : exe; }

std::string run_value(const std::string& exe) { return "\"" + exe + "\""; }

std::string desktop_exec_value(const std::string& exe) {
    // An argument with a reserved character is quoted, with ", `, $ and \ escaped inside the quotes.
    // The whole value is then a desktop-entry string, whose own escapes are undone before the quoting
    // rule is read: every backslash is written twice. A literal % is a field code unless doubled.
    static const std::string RESERVED = " \t\n\"'\\><~|&;$*?#()`";
    std::string arg;
    // % is not in the reserved set because quotes do not neutralise it; the second pass doubles it
    // in bare and quoted paths alike.
    if (exe.find_first_of(RESERVED) == std::string::npos) {
        arg = exe;
    } else {
        arg = "\"";
        for (char c : exe) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
            arg += c;
        }
        arg += "\"";
    }
    // Second layer, applied to the quoted argument: the path /opt/a$b is "/opt/a\$b" after the
    // first pass and "/opt/a\\$b" here. A backslash in the path itself becomes two, then four.
    std::string value;
    for (char c : arg) {
        switch (c) {
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\t': value += "\\t"; break;
            case '\r': value += "\\r"; break;
            case '%': value += "%%"; break;
            default: value += c;
        }
    }
    return value;
}

std::string desktop_entry(const std::string& exe) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=tarnwicket\n"
           "Comment=本地客户端 — 抓取短视频并推送到 SaaS\n"
           "Exec=" + desktop_exec_value(exe) + "\n"
           "X-GNOME-Autostart-enabled=true\n"
           "NoDisplay=false\n"
           "Terminal=false\n";
}

std::string launch_agent_plist(const std::string& exe) {
    // The path is escaped because & or < would break the XML. It needs no shell quotes, as each
    // array element is one argument, blanks included. With KeepAlive false, launchd starts the
    // program at login but does not restart it after it exits.
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                       "<plist version=\"1.0\">\n"
                       "<dict>\n"
                       "\t<key>Label</key>\n"
                       "\t<string>") + APP_ID + "</string>\n"
           "\t<key>ProgramArguments</key>\n"
           "\t<array>\n"
           "\t\t<string>" + util::escape_html(exe, util::Apostrophe::kept) + "</string>\n"
           "\t</array>\n"
           "\t<key>RunAtLoad</key>\n"
           "\t<true/>\n"
           "\t<key>KeepAlive</key>\n"
           "\t<false/>\n"
           "</dict>\n"
           "</plist>\n";
}

fs::path xdg_autostart_entry() {
    fs::path base;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg && fs::path(xdg).is_absolute()) base = fs::path(xdg);
    else base = home_dir() / ".config";
    return base / "autostart" / "tarnwicket.desktop";
}

fs::path launch_agent_file() { return home_dir() / "Library" / "LaunchAgents" / (std::string(APP_ID) + ".plist"); }

Outcome unsupported(const std::string& system_name) { return {false, "不支持的平台：" + system_name}; }

}  // namespace tarnwicket::system::autostart
