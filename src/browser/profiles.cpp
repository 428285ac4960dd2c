/*
 * Works out where each platform's browser files live and fills an empty profile from an earlier
 * program's copy. Each path function looks up its override or shell root on the spot, and the ones
 * that promise a directory create it before returning. Migration builds on these pieces: it
 * resolves the target, stops if that already has content, takes the first old root whose profile
 * has content, and merges that tree across. Filesystem errors from the path functions reach the
 * caller, while the migration logs them and returns false.
 */
#include "browser/profiles.h"

#include <optional>
#include <system_error>
#include <vector>

#include "shell/config.h"
#include "shell/logging.h"
#include "util/text.h"

namespace tarnwicket::browser {

namespace fs = std::filesystem;

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("app.profile_paths");
    return l;
}

std::optional<std::string> non_empty_env(const std::string& name) {
    auto v = shell::env_value(name);
    if (v && !v->empty()) return v;
    return std::nullopt;
}

// Merges `src` into `dst`: directories recursively, files with their permission bits and modification
// time, symbolic links as links (Chromium keeps its singleton markers as links that may dangle).
void copy_tree(const fs::path& src, const fs::path& dst) {
    fs::create_directories(dst);
    for (const auto& entry : fs::directory_iterator(src)) {
        const fs::path target = dst / entry.path().filename();
        // The status of the entry itself, not of what a link points to; otherwise a link to a
        // directory would be walked and copied as a real tree.
        const auto st = entry.symlink_status();
        if (fs::is_symlink(st)) {
            std::error_code ec;
            // Looks at the link itself, because exists(target) follows it and reports false for a
            // dangling one, and copy_symlink would then throw on the name already taken.
            if (!fs::exists(fs::symlink_status(target, ec))) fs::copy_symlink(entry.path(), target);
        } else if (fs::is_directory(st)) {
            copy_tree(entry.path(), target);
        } else if (fs::is_regular_file(st)) {
            fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
            fs::permissions(target, st.permissions(), fs::perm_options::replace);
            // The time goes last, since writing the contents sets it to now.
            fs::last_write_time(target, fs::last_write_time(entry.path()));
        }
    }
}

std::vector<fs::path> brackfen_roots() {
    std::vector<fs::path> roots;
    if (auto p = shell::env_value("BRACKFEN_PATH"); p && !p->empty()) roots.emplace_back(*p);
    // With a base directory of /opt/app/bin this gives /opt/brackfen.
    roots.push_back(shell::app_base_dir().parent_path().parent_path() / "brackfen");
    return roots;
}

}  // namespace

fs::path profiles_root() {
    fs::path root = non_empty_env("TARNWICKET_PROFILES_DIR") ? fs::path(*non_empty_env("TARNWICKET_PROFILES_DIR"))
                                                             : shell::data_root() / "profiles";
    fs::create_directories(root);
    return root;
}

fs::path profile_dir(const std::string& platform) {
    if (auto v = non_empty_env(util::to_upper(platform) + "_PROFILE_DIR")) return fs::path(*v);
    return profiles_root() / platform;
}

fs::path media_download_dir(const std::string& platform) {
    fs::path d = shell::cache_root() / "downloads" / platform;
    fs::create_directories(d);
    return d;
}

fs::path disk_cache_dir(const std::string& platform) {
    fs::path d = shell::chrome_disk_cache_root() / platform;
    fs::create_directories(d);
    return d;
}

bool offscreen_browser_enabled() {
    // " OFF " becomes "off" and disables it; an empty value matches none of the four words and
    // leaves it on.
    const std::string v = util::to_lower(util::trim(shell::env_value("TARNWICKET_OFFSCREEN_BROWSER").value_or("1")));
    return !(v == "0" || v == "false" || v == "no" || v == "off");
}

bool profile_has_content(const fs::path& dir) {
    // Errors go into ec, so an unreadable directory counts as having no content.
    // try_migrate_from_brackfen calls this outside its try blocks and relies on that.
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return false;
    fs::directory_iterator it(dir, ec);
    return !ec && it != fs::directory_iterator();
}

bool try_migrate_from_brackfen(const std::string& platform) {
    fs::path target;
    try {
        target = profile_dir(platform);
    } catch (const std::exception& e) {
        log()->error("profile migration failed for {}: {}", platform, e.what());
        return false;
    }
    if (profile_has_content(target)) return false;

    std::optional<fs::path> source;
    for (const auto& root : brackfen_roots()) {
        fs::path cand = root / "profiles" / platform;
        if (profile_has_content(cand)) {
            source = cand;
            break;
        }
    }
    if (!source) return false;

    log()->info("migrating {} profile from brackfen: {} -> {}", platform, source->string(), target.string());
    try {
        copy_tree(*source, target);
        log()->info("migrated {} profile", platform);
        return true;
    } catch (const std::exception& e) {
        // Whatever was copied stays; the next check sees a non-empty profile and does not retry.
        log()->error("profile migration failed for {}: {}", platform, e.what());
        return false;
    }
}

}  // namespace tarnwicket::browser
