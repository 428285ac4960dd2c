/*
 * Replaces markup characters in a single pass over the bytes; the returning form is a wrapper
 * around the appending one.
 */
#include "util/escape.h"

namespace tarnwicket::util {

// Keeps what `out` already holds. `text` must not view into `out`, since appending can move its
// buffer. Text escaped before is escaped again: "&lt;" becomes "&amp;lt;".
void append_escaped_html(std::string& out, std::string_view text, Apostrophe apostrophe) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'':
                if (apostrophe == Apostrophe::hex)
                    out += "&#x27;";
                else if (apostrophe == Apostrophe::decimal)
                    out += "&#39;";
                else
                    out += c;
                break;
            default: out += c;
        }
    }
}

std::string escape_html(std::string_view text, Apostrophe apostrophe) {
    std::string out;
    out.reserve(text.size());
    append_escaped_html(out, text, apostrophe);
    return out;
}

}  // namespace tarnwicket::util
