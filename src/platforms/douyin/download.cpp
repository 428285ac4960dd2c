#include "platforms/douyin/download.h"

#include "platforms/douyin/browser.h"
#include "platforms/douyin/source.h"
#include "shell/logging.h"
#include "util/text.h"

namespace tarnwicket::platforms::douyin {

namespace {

const shell::Logger& log() {
    static const shell::Logger l = shell::get_logger("app.douyin");
    return l;
}

}  // namespace

std::filesystem::path user_download_dir(const std::string& sec_uid) {
    std::string name = short_uid(sec_uid);
    for (char& c : name) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!keep) c = '_';
    }
    if (name.empty()) name = "_";
    return MEDIA_DOWNLOAD_DIR() / name;
}

std::string photo_file_name(int n, const std::string& url) {
    const std::string lower = util::to_lower(url);
    const char* ext = util::contains(lower, ".webp") ? ".webp" : util::contains(lower, ".png") ? ".png" : ".jpg";
    std::string number = std::to_string(n);
    if (number.size() < 2) number = "0" + number;
    return number + ext;
}

void download_posts(const browser::BrowserHandle&, const std::string&, const std::vector<fetchers::Article>&, bool,
                    bool) {
    log()->warn("Douyin downloads need the impersonating client; skipped");
}

}  // namespace tarnwicket::platforms::douyin
