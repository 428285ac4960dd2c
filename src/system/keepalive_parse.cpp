/*
 * Turns what powercfg, pmset, systemd-inhibit and system_profiler print, and the text of
 * logind.conf, into the lid actions, flags, counts and evidence that backends report. Nothing here
 * runs a command or keeps state, so the parsing can be exercised with plain strings. The powercfg
 * parsers look for both English and Chinese phrases, since that tool prints in the system's
 * language. Lid settings that cannot be interpreted become "unknown", whereas malformed JSON makes
 * count_external_displays throw.
 */
#include "system/keepalive_parse.h"

#include <cctype>
#include <iterator>
#include <nlohmann/json.hpp>
#include <vector>

#include "util/text.h"

namespace tarnwicket::system {

namespace {

// Splits at each newline and keeps empty lines. The loop runs while start <= size, so the result
// has at least one element: "" gives one empty line, and "a\n" gives "a" and "".
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The cast matters: isxdigit is undefined for negative values, which bytes of non-ASCII text can
// be where char is signed.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// After a label: a colon, optional blanks, 0x and hexadecimal digits; the digits, or empty.
std::string hex_after_label(std::string_view rest) {
    size_t i = 0;
    if (i >= rest.size() || rest[i] != ':') return {};
    ++i;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    // i is at most rest.size() here, so substr cannot throw; at the end of the text it gives a
    // shorter piece that fails the comparison. ": 0x00000001" yields "00000001", while "0x" with
    // no digits yields an empty string, which the caller treats as no match.
    if (rest.substr(i, 2) != "0x") return {};
    i += 2;
    size_t b = i;
    while (i < rest.size() && is_hex(rest[i])) ++i;
    return std::string(rest.substr(b, i - b));
}

// The first "<label>: 0x<hex>" in `window`, whichever label comes first; the English label matched in
// any letter case.
std::string current_ac_index(std::string_view window) {
    // Positions found in the lowered copy are used to cut the original window, so lowering must
    // keep every byte at its place.
    const std::string lower = util::to_lower(window);
    const std::string_view labels[] = {"current ac power setting index", "当前交流电源设置索引"};
    size_t from = 0;
    for (;;) {
        size_t at = std::string::npos, len = 0;
        for (const auto label : labels) {
            size_t p = lower.find(label, from);
            // A label that is not found gives npos, which is never less than at, so the earliest
            // label present wins.
            if (p < at) {
                at = p;
                len = label.size();
            }
        }
        if (at == std::string::npos) return {};
        std::string hex = hex_after_label(std::string_view(window).substr(at + len));
        if (!hex.empty()) return hex;
        // A label without a hexadecimal value after it is passed over. Moving on by at least one
        // byte each time makes the loop end.
        from = at + 1;
    }
}

}  // namespace

// The first HandleLidSwitch line decides. The key must match exactly, so
// HandleLidSwitchExternalPower=ignore is not mistaken for it. A commented-out
// "#HandleLidSwitch=ignore" is skipped, and with no active line the answer is "suspend", which is
// logind's default.
std::string lid_action_from_logind_conf(std::string_view text) {
    for (const auto& raw : lines_of(text)) {
        std::string line = util::trim(raw);
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        if (util::trim(std::string_view(line).substr(0, eq)) != "HandleLidSwitch") continue;
        std::string value = util::to_lower(util::trim(std::string_view(line).substr(eq + 1)));
        return value == "ignore" ? "do_nothing" : value;
    }
    return "suspend";
}

// Separates two kinds of missing answer: "no_lid" when the lid setting is not listed, "unknown"
// when it is listed but no usable index follows. The GUID constant must be in lower case, as it is
// searched for in lowered text.
std::string lid_action_from_powercfg_query(std::string_view output) {
    const std::string lower = util::to_lower(output);
    size_t at = lower.find(WINDOWS_LID_SETTING_GUID);
    if (at == std::string::npos) return "no_lid";
    // The search starts after the GUID and is limited in length, so an index printed before the
    // lid setting, or far behind it, is not taken for the lid's.
    std::string window = util::utf8_prefix(output.substr(at + std::string_view(WINDOWS_LID_SETTING_GUID).size()), 1200);
    std::string hex = current_ac_index(window);
    if (hex.empty()) return "unknown";
    // Leading zeros are common ("0x00000001"); anything longer than a small number is no known action.
    size_t nz = hex.find_first_not_of('0');
    // "00000001" becomes "1" and means sleep; "00000000" has no other digit and becomes "0",
    // do_nothing; "00000010" becomes "10", which is too long and gives "unknown".
    std::string digits = nz == std::string::npos ? "0" : hex.substr(nz);
    if (digits.size() > 1) return "unknown";
    switch (digits[0]) {
        case '0': return "do_nothing";
        case '1': return "sleep";
        case '2': return "hibernate";
        case '3': return "shutdown";
        default: return "unknown";
    }
}

// Only the part before the heading of unavailable states may count, because S0 can also be listed
// below it. Without that heading the whole output is searched.
bool modern_standby_from_powercfg_available(std::string_view output) {
    std::string_view available = output;
    const bool chinese = output.find("此系统上没有") != std::string_view::npos;
    size_t cut = output.find(chinese ? "此系统上没有以下睡眠状态" : "The following sleep states are not available");
    if (cut != std::string_view::npos) available = output.substr(0, cut);
    return util::to_upper(available).find("S0") != std::string::npos;
}

// One marker is enough, matched with its exact letter case. A hit makes windows_evidence leave the
// command's output aside and describe the process's own state instead.
bool powercfg_needs_elevation(std::string_view output) {
    for (const char* marker : {"需要管理员", "提升的命令", "elevated command", "Administrator", "拒绝访问"})
        if (output.find(marker) != std::string_view::npos) return true;
    return false;
}

// Looks only at the line right after a SYSTEM: or AWAYMODE: heading. "SYSTEM:" followed by
// "[PROCESS] x" gives true; followed by "None." or a blank line it does not count. Other sections,
// such as DISPLAY:, are ignored, since they do not keep the system itself awake.
bool powercfg_requests_block_sleep(std::string_view output) {
    const auto lines = lines_of(output);
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        std::string head = util::to_upper(util::trim(lines[i]));
        if (head.rfind("SYSTEM:", 0) != 0 && head.rfind("AWAYMODE:", 0) != 0) continue;
        std::string next = util::trim(lines[i + 1]);
        if (!next.empty() && next != "None." && next != "无。" && next != "无" && next != "None") return true;
    }
    return false;
}

std::string power_source_text(int ac_line_status) {
    if (ac_line_status == 1) return "接通交流电";
    if (ac_line_status == 0) return "电池";
    return "未知";
}

// With readable output, ok comes from what powercfg lists and `active` is not used. When elevation
// is needed, ok is just `active`, and the text explains that this evidence is indirect. The power
// source is queried only in that second case; an empty function stands for -1, shown as unknown.
KeepaliveEvidence windows_evidence(std::string_view output, bool active, const std::function<int()>& ac_line_status,
                                   const std::string& exe_name) {
    if (!powercfg_needs_elevation(output))
        return {powercfg_requests_block_sleep(output), "powercfg /requests", evidence_text(output)};
    const std::string lines[] = {
        "powercfg /requests 需要管理员权限（系统报的'需要管理员'就是这个原因）。",
        "--- 当前进程级状态（非管理员可查的间接证据）---",
        std::string("tarnwicket 持有 ES_SYSTEM_REQUIRED 锁：") + (active ? "是" : "否"),
        "当前电源：" + power_source_text(ac_line_status ? ac_line_status() : -1),
        "",
        "--- 想看完整 OS 级证据，请在管理员 PowerShell 跑 ---",
        "powercfg /requests",
        "",
        "（输出中 SYSTEM 或 AWAYMODE 区段下能看到 [PROCESS] " + exe_name + " tarnwicket 就证明真的生效）",
    };
    std::string text;
    for (size_t i = 0; i < std::size(lines); ++i) {
        if (i) text += '\n';
        text += lines[i];
    }
    return {active, "powercfg /requests (需 admin)", text};
}

KeepaliveEvidence macos_evidence(std::string_view output) {
    bool held = output.find("PreventUserIdleSystemSleep") != std::string_view::npos ||
                output.find("PreventSystemSleep") != std::string_view::npos;
    return {held, "pmset -g assertions", evidence_text(output)};
}

KeepaliveEvidence linux_evidence(std::string_view output) {
    return {output.find("tarnwicket") != std::string_view::npos, "systemd-inhibit --list", evidence_text(output)};
}

// Counts displays not marked as built in, over all GPUs. A missing mark, null, false, 0 or an
// empty string, array or object means external; any other value, such as "spdisplays_yes", means
// built in. One GPU with a marked panel and two unmarked monitors gives 2. Entries of an
// unexpected shape are skipped.
int count_external_displays(std::string_view json_text) {
    const auto doc = nlohmann::json::parse(json_text);
    auto falsy = [](const nlohmann::json& v) {
        if (v.is_null()) return true;
        if (v.is_boolean()) return !v.get<bool>();
        if (v.is_string()) return v.get_ref<const std::string&>().empty();
        if (v.is_array() || v.is_object()) return v.empty();
        if (v.is_number()) return v == 0;
        return false;
    };
    int n = 0;
    auto gpus = doc.find("SPDisplaysDataType");
    if (gpus == doc.end() || !gpus->is_array()) return 0;
    for (const auto& gpu : *gpus) {
        if (!gpu.is_object()) continue;
        auto displays = gpu.find("spdisplays_ndrvs");
        if (displays == gpu.end() || !displays->is_array()) continue;
        for (const auto& d : *displays) {
            if (!d.is_object()) continue;
            auto builtin = d.find("spdisplays_builtin");
            if (builtin == d.end() || falsy(*builtin)) ++n;
        }
    }
    return n;
}

// Trims before cutting, so surrounding blanks do not use up the length limit.
std::string evidence_text(std::string_view output) { return util::utf8_prefix(util::trim(output), EVIDENCE_MAX_CHARS); }

}  // namespace tarnwicket::system
