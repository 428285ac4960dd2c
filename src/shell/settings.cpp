#include "shell/settings.h"

#include <ctime>
#include <functional>
#include <set>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "shell/config.h"
#include "shell/logging.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/text.h"
#include "util/ignored.h"

namespace tarnwicket::shell::settings {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

Logger logger() {
    static Logger l = get_logger("app.settings");
    return l;
}

// A value as it appears in the validation messages: texts quoted the way the messages have always
// quoted them ('fast'), numbers in digits, anything else in its JSON form.
std::string literal(const Json& v) {
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        char q = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
        std::string out(1, q);
        for (char c : s) {
            if (c == '\\' || c == q) {
                out += '\\';
                out += c;
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else {
                out += c;
            }
        }
        out += q;
        return out;
    }
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const Json* member(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::string text_member(const Json& obj, const char* key) {
    const Json* v = member(obj, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Surrounding blanks and any trailing slashes removed.
std::string clean_endpoint(const std::string& raw) {
    std::string s = util::trim(raw);
    while (!s.empty() && s.back() == '/') s.pop_back();
    return util::trim(s);
}

// A plain substring test on purpose: a local address left over from testing must never be used by
// accident, whatever form it was written in.
bool counts_as_local(const std::string& endpoint) {
    static const char* markers[] = {"127.0.0.1", "localhost", "0.0.0.0", "://192.168.", "://10.", "://172."};
    for (const char* m : markers)
        if (endpoint.find(m) != std::string::npos) return true;
    return false;
}

// "Present and not empty": false, zero, null and empty containers count as empty.
bool truthy(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_object() || v.is_array()) return !v.empty();
    return true;
}

std::string thread_id_text() {
    std::ostringstream ss;
    ss << std::this_thread::get_id();
    return ss.str();
}

}  // namespace

Json defaults() {
    return Json{
        {"asr", Json{{"mode", "off"}, {"provider", "dashscope"}, {"api_key", ""}, {"language", "zh"}, {"auto_run", false}}},
        {"cloud_endpoint", ""},
        {"cloud_token", ""},
        {"keepalive", Json{{"auto_start", true}}},
        {"schedule", Json{{"enabled", false}, {"start_hour", 0}, {"end_hour", 24}}},
        {"browser_path", ""},
    };
}

Json deep_merge(Json base, const Json& given) {
    if (!given.is_object()) return given;
    if (!base.is_object()) base = Json::object();
    for (auto it = given.begin(); it != given.end(); ++it) {
        auto cur = base.find(it.key());
        if (cur != base.end() && cur->is_object() && it->is_object()) {
            *cur = deep_merge(std::move(*cur), *it);
        } else {
            base[it.key()] = *it;  // an existing key keeps its place; a new one goes last
        }
    }
    return base;
}

fs::path Store::path() const {
    if (!dir_) return config_root() / "settings.json";  // config_root creates the directory
    fs::create_directories(*dir_);
    return *dir_ / "settings.json";
}

Store& current_store() {
    if (Store* bound = util::bound_to_thread<Store>()) return *bound;
    static Store process_store;
    return process_store;
}

fs::path settings_path() { return current_store().path(); }

namespace {

// The file as stored: nothing when it does not exist; throws when it cannot be read or parsed, or its top
// level is not an object.
std::optional<Json> read_stored(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) return std::nullopt;
    auto raw = util::read_file(path);
    if (!raw) throw std::runtime_error("cannot read " + path.string());
    Json parsed = Json::parse(*raw);
    if (!parsed.is_object()) throw std::runtime_error("top level is not a JSON object");
    return parsed;
}

// Before a save replaces a file that does not parse, it is kept beside itself
// (settings.json.corrupt-<UTC time>, mode 0600): the user's key and token are still in it.
void keep_unparsable(const fs::path& target) {
    try {
        read_stored(target);
        return;
    } catch (...) {
        util::note_ignored_error("shell/settings: read_stored(target)");
    }
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    fs::path kept = target;
    kept += std::string(".corrupt-") + stamp;
    for (int n = 1; fs::exists(kept); ++n) {
        kept = target;
        kept += std::string(".corrupt-") + stamp + "-" + std::to_string(n);
    }
    fs::rename(target, kept);  // a failure stops the save: nothing is written over the unread file
    std::error_code ec;
    fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write, ec);
    logger()->warn("settings.json could not be read; kept it as {} before saving new settings", kept.string());
    Store& store = current_store();
    std::lock_guard lk(store.kept_mu);
    store.kept_copy = kept.string();
}

}  // namespace

Json load() {
    try {
        auto stored = read_stored(settings_path());
        return stored ? deep_merge(defaults(), *stored) : defaults();
    } catch (const std::exception& e) {
        logger()->error("settings load failed ({}); using defaults", e.what());
        return defaults();
    }
}

std::optional<std::string> load_error() {
    try {
        read_stored(settings_path());
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

namespace {

// Each rule belongs to a section of the document. A rule of a section the caller does not change
// never blocks the change: its failure is logged and the stored value left for its own section's
// answer to name.
void check(const std::set<std::string>* sections, std::initializer_list<const char*> owners, bool ok,
           const std::function<std::string()>& message) {
    if (ok) return;
    bool blocks = !sections;
    for (const char* o : owners)
        if (sections && sections->count(o)) blocks = true;
    if (blocks) throw InvalidValue(message());
    logger()->warn("stored setting left as it is: {}", message());
}

void validate_sections(const Json& d, const std::set<std::string>* sections) {
    const Json* asr = member(d, "asr");
    Json mode = "off";
    if (asr) {
        if (const Json* m = member(*asr, "mode")) mode = *m;
    }
    bool mode_ok = false;
    if (mode.is_string())
        for (const char* v : VALID_ASR_MODES)
            if (mode.get_ref<const std::string&>() == v) mode_ok = true;
    check(sections, {"asr"}, mode_ok,
          [&] { return "asr.mode must be one of ('off', 'user_key', 'cloud_pack'), got " + literal(mode); });

    const std::string mode_text = mode_ok ? mode.get<std::string>() : std::string();
    if (mode_text == "user_key") {
        const Json* prov = asr ? member(*asr, "provider") : nullptr;
        bool prov_ok = prov && prov->is_string() && prov->get_ref<const std::string&>() == VALID_PROVIDERS[0];
        check(sections, {"asr"}, prov_ok, [] { return std::string("asr.provider must be one of ('dashscope',) when mode=user_key"); });
        if (prov_ok)
            check(sections, {"asr"}, !text_member(*asr, "api_key").empty(), [&] {
                return "asr.api_key required when mode=user_key and provider=" + prov->get<std::string>();
            });
    }
    if (mode_text == "cloud_pack")
        check(sections, {"asr", "cloud_endpoint"}, !text_member(d, "cloud_endpoint").empty(),
              [] { return std::string("cloud_endpoint required when mode=cloud_pack"); });

    const Json* sched = member(d, "schedule");
    if (sched && sched->is_object() && !sched->empty()) {
        for (const char* k : {"start_hour", "end_hour"}) {
            Json v = 0;
            if (const Json* got = member(*sched, k)) v = *got;
            bool ok = v.is_number_integer() && v.get<long long>() >= 0 && v.get<long long>() <= 24;
            check(sections, {"schedule"}, ok,
                  [&] { return std::string("schedule.") + k + " must be int in [0,24], got " + literal(v); });
        }
    }

    const Json* bp = member(d, "browser_path");
    check(sections, {"browser_path"}, !(bp && truthy(*bp) && !bp->is_string()),
          [] { return std::string("browser_path must be a string"); });
}

void write_document(const Json& merged) {
    fs::path target = settings_path();  // config_root creates the directory
    std::string text = merged.dump(2, ' ', false, Json::error_handler_t::replace);
    std::lock_guard lock(current_store().write_lock);
    keep_unparsable(target);
    std::string tmp_name = "settings.tmp." + std::to_string(::getpid()) + "." + thread_id_text();
    // The temporary file is created 0600 before a byte is written, and removed again when writing or
    // replacing fails; the error goes to the caller and settings.json keeps its previous content.
    util::write_file_atomic(target, text, 0600, tmp_name);
}

}  // namespace

void validate(const Json& d) { validate_sections(d, nullptr); }

void save(const Json& doc) {
    Json merged = deep_merge(defaults(), doc);
    validate(merged);
    write_document(merged);
}

Json update_partial(const Json& patch) {
    if (!patch.is_object()) throw InvalidValue("settings patch must be a JSON object");
    std::lock_guard lock(current_store().write_lock);
    Json merged = deep_merge(load(), patch);
    std::set<std::string> sections;
    for (auto it = patch.begin(); it != patch.end(); ++it) sections.insert(it.key());
    validate_sections(merged, &sections);
    write_document(merged);
    return merged;
}

std::string resolve_cloud_endpoint() {
    std::string from_env = clean_endpoint(env_value("TARNWICKET_CLOUD_ENDPOINT").value_or(""));
    if (!from_env.empty()) return from_env;
    std::string production = clean_endpoint(host("cloud.production"));
    std::string stored = clean_endpoint(text_member(load(), "cloud_endpoint"));
    if (stored.empty()) return production;
    if (counts_as_local(stored)) {
        logger()->warn("cloud_endpoint 为本地地址 {} 且无 TARNWICKET_CLOUD_ENDPOINT 覆盖 → 回落生产 {}（要连本地请设该 env）",
                       stored, production);
        return production;
    }
    return stored;
}

bool is_within_active_hours(std::optional<std::chrono::system_clock::time_point> t) {
    Json doc = load();
    const Json* sched = member(doc, "schedule");
    if (!sched || !sched->is_object()) return true;
    const Json* enabled = member(*sched, "enabled");
    if (!enabled || !enabled->is_boolean() || !enabled->get<bool>()) return true;
    auto hour_of = [&](const char* key, long long def) {
        const Json* v = member(*sched, key);
        return v && v->is_number_integer() ? v->get<long long>() : def;
    };
    long long start = hour_of("start_hour", 0);
    long long end = hour_of("end_hour", 24);
    if (start == end) return true;
    std::time_t tt = std::chrono::system_clock::to_time_t(t.value_or(std::chrono::system_clock::now()));
    std::tm tm{};
    localtime_r(&tt, &tm);
    long long h = tm.tm_hour;
    if (start < end) return start <= h && h < end;
    return h >= start || h < end;
}

Json redacted_view() {
    Json view = load();
    const Json* asr = member(view, "asr");
    bool has_key = asr && !text_member(*asr, "api_key").empty();
    bool has_token = !text_member(view, "cloud_token").empty();
    if (!view["asr"].is_object()) view["asr"] = Json::object();  // a hand-edited file; show no secret from it
    view["asr"]["api_key"] = "";
    view["asr"]["has_key"] = has_key;
    view["cloud_token"] = "";
    view["has_cloud_token"] = has_token;
    // The UI tells the user when what it shows are defaults standing in for a file it could not read,
    // and where the earlier file was kept once a save replaced it.
    if (auto err = load_error()) view["load_error"] = "设置文件无法读取，当前显示的是默认设置（" + *err + "）";
    {
        Store& store = current_store();
        std::lock_guard lk(store.kept_mu);
        if (!store.kept_copy.empty()) view["unreadable_settings_kept_as"] = store.kept_copy;
    }
    return view;
}

std::string cloud_token() { return text_member(load(), "cloud_token"); }

bool cloud_configured() { return !cloud_token().empty(); }

}  // namespace tarnwicket::shell::settings
