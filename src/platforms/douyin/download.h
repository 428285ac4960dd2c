#pragma once
// Downloads of a Douyin user's posts: each video's streams captured from its page in the browser and
// muxed into one file, each note's photos. Failures are logged and never fail the fetch.
#include <filesystem>
#include <string>
#include <vector>

#include "browser/handle.h"
#include "fetchers/article.h"

namespace tarnwicket::platforms::douyin {

// The user's download folder: the Douyin media folder, then the first 24 characters of the sec_uid with
// every character other than letters, digits, '_' and '-' made '_' (an input that never resolved to a
// sec_uid is an address, and must not name folders elsewhere).
std::filesystem::path user_download_dir(const std::string& sec_uid);
// "NN.<ext>" of the n-th photo (from 1): .webp or .png when the lower-cased URL holds it, else .jpg.
std::string photo_file_name(int n, const std::string& url);

// Videos of every Article whose URL holds /video/ (when `videos`), photos of every one whose URL holds
// /note/ (when `images`). The Articles are not changed.
void download_posts(const browser::BrowserHandle& browser, const std::string& sec_uid,
                    const std::vector<fetchers::Article>& articles, bool videos, bool images);

}  // namespace tarnwicket::platforms::douyin
