#include "media/temp_file.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>
#include <utility>

#include "shell/config.h"
#include "util/text.h"

namespace tarnwicket::media {

namespace fs = std::filesystem;

fs::path make_temp_file(const std::string& prefix, const std::string& suffix) {
    const fs::path dir = shell::temp_root();
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path file = dir / (prefix + util::random_hex(8) + suffix);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return file;
        }
        if (errno != EEXIST) throw std::runtime_error("cannot create " + file.string());
    }
    throw std::runtime_error("no free temporary file name in " + dir.string());
}

RemoveOnExit::~RemoveOnExit() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove(path_, ec);
}

unsigned long long file_size_or_zero(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return 0;
    auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

}  // namespace tarnwicket::media
