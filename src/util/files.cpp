/*
 * Reads whole files, replaces files by way of a temporary sibling, and owns scratch directories. A
 * replacement goes through create, write loop, fsync, close and rename in that order, so the
 * target's name changes hands only after the data has been flushed. A failure once the temporary
 * exists unlinks it before the exception leaves.
 */
#include "util/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "util/errors.h"
#include "util/text.h"

namespace tarnwicket::util {

namespace fs = std::filesystem;

std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file_atomic(const fs::path& target, const std::string& content, unsigned mode, const std::string& tmp_name) {
    fs::path tmp = target.parent_path() /
                   (tmp_name.empty() ? target.filename().string() + ".tmp." + std::to_string(getpid()) + "." + random_hex(4)
                                     : tmp_name);
    // A full disk is its own kind of failure: the caller can tell the user, and the target is untouched.
    auto failed = [&](const std::string& what, int e) {
        std::string msg = what + " " + tmp.string() + ": " + std::strerror(e);
        if (e == ENOSPC || e == EDQUOT) throw DiskFull(msg);
        throw std::runtime_error(msg);
    };
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) failed("cannot create", errno);
    // The umask narrows the mode given to open, and a file that already exists keeps its old one;
    // fchmod sets the exact bits either way.
    fchmod(fd, mode);
    size_t off = 0;
    while (off < content.size()) {
        ssize_t w = ::write(fd, content.data() + off, content.size() - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close and unlink may overwrite errno.
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            failed("cannot write", e);
        }
        off += static_cast<size_t>(w);
    }
    // Some file systems report a full disk only when the data is flushed.
    int e = ::fsync(fd) != 0 ? errno : 0;
    // close can report a write error of its own; an earlier fsync error is kept as the first
    // cause.
    if (::close(fd) != 0 && e == 0) e = errno;
    if (e != 0) {
        ::unlink(tmp.c_str());
        failed("cannot write", e);
    }
    std::error_code ec;
    fs::rename(tmp, target, ec);
    if (ec) {
        ::unlink(tmp.c_str());
        throw std::runtime_error("cannot replace " + target.string() + ": " + ec.message());
    }
}

TempDir::TempDir(const fs::path& parent, const std::string& prefix) {
    fs::create_directories(parent);
    // mkdtemp replaces the six X's in place, so it needs a writable buffer.
    std::string templ = (parent / (prefix + "XXXXXX")).string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed in " + parent.string());
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

}  // namespace tarnwicket::util
