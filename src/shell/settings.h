#pragma once
// The user's settings: one JSON document, settings.json in config_root. Defaults are filled in on every
// read, the document is validated on every write, writes are atomic and serialised by one reentrant
// settings lock, and the UI only ever sees the redacted view.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "shell/hosts.h"

namespace tarnwicket::shell::settings {

// The HTTPS base address of the product's cloud service, fixed at build time. The host table's
// cloud.production role carries the same value (TARNWICKET_HOST_MAP can point that role elsewhere).
inline constexpr const char* PRODUCTION_CLOUD_ENDPOINT = CLOUD_PRODUCTION_ORIGIN;

inline constexpr const char* VALID_ASR_MODES[] = {"off", "user_key", "cloud_pack"};
inline constexpr const char* VALID_PROVIDERS[] = {"dashscope"};

// A fresh copy of the defaults, in the order they are written.
nlohmann::ordered_json defaults();

// `given` merged over `base`: nested objects key by key, anything else replaces. Types are not checked.
nlohmann::ordered_json deep_merge(nlohmann::ordered_json base, const nlohmann::ordered_json& given);

// One settings document and what guards it. The process has its own (settings.json in config_root,
// following the root when it moves); a server's core may own one in a directory of its own.
class Store {
public:
    explicit Store(std::optional<std::filesystem::path> dir = std::nullopt) : dir_(std::move(dir)) {}
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    std::filesystem::path path() const;

    // Serialises writers: update_partial holds it across load, merge and save, and save takes it again.
    std::recursive_mutex write_lock;
    // The copy kept of a file that did not parse, shown to the UI while the store lives.
    std::mutex kept_mu;
    std::string kept_copy;

private:
    std::optional<std::filesystem::path> dir_;
};
// The store of the server this thread works for (bound by the assembly's core), else the process's own.
Store& current_store();

std::filesystem::path settings_path();

// The document with defaults filled in. Never fails: a missing file gives the defaults, an unreadable
// or malformed one is logged and gives the defaults (the file itself is left as it is).
nlohmann::ordered_json load();
// Why the stored file cannot be used (nothing when it is fine or missing).
std::optional<std::string> load_error();

// Fills defaults, validates (InvalidValue with the first rule that fails; nothing written), then
// replaces settings.json atomically with a file of mode 0600. A stored file that does not parse is first
// kept beside itself as settings.json.corrupt-<UTC time> (mode 0600). A write failure removes the temporary
// file and is raised; settings.json keeps its previous content.
void save(const nlohmann::ordered_json& doc);

// Throws InvalidValue for the first rule the (already merged) document breaks.
void validate(const nlohmann::ordered_json& merged);

// Load, merge the patch, save, all under the settings lock; returns the merged document. Only the rules of
// the sections the patch names can refuse it; a bad stored value elsewhere is logged and kept. A patch
// that is not a JSON object is an InvalidValue.
nlohmann::ordered_json update_partial(const nlohmann::ordered_json& patch);

// The effective cloud base address without trailing slashes; never empty.
std::string resolve_cloud_endpoint();

// Whether background jobs may run at time t (default now), judged by the local hour.
bool is_within_active_hours(std::optional<std::chrono::system_clock::time_point> t = std::nullopt);

// The document for the UI: asr.api_key and cloud_token emptied, asr.has_key and has_cloud_token added;
// load_error when the stored file cannot be read, unreadable_settings_kept_as once such a file was kept.
nlohmann::ordered_json redacted_view();

// The stored cloud token, empty when there is none.
std::string cloud_token();
// The cloud link is configured exactly when a token is stored.
bool cloud_configured();

}  // namespace tarnwicket::shell::settings
