#include "PendingFile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vek::App {

namespace {

mode_t currentUmask() {
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

// Moves a finished file into place. Without leave to replace, a target that appeared
// meanwhile is kept and the move refused.
void moveIntoPlace(const std::string &temp, const std::string &target, bool overwrite) {
    const int rc = overwrite ? ::rename(temp.c_str(), target.c_str())
                             : ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc == 0)
        return;
    if (errno == EEXIST)
        cannotWrite(target, "it exists; give -y (or --overwrite) to replace it");
    failedWriting(target, std::strerror(errno));
}

// A temporary name beside `path`, for mkstemp or mkdtemp. The target's own name is kept in
// it where the name limit allows, so that a user who sees it knows what it belongs to.
std::string temporaryPattern(const std::string &path) {
    const std::string base = baseName(path);
    if (base.size() + 8 <= NAME_MAX)
        return folderOf(path) + "/." + base + ".XXXXXX";
    return folderOf(path) + "/.quellix-XXXXXX";
}

} // namespace

std::string folderOf(const std::string &path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}
std::string baseName(const std::string &path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An output never takes the place of a file unless told to: media tools keep what is there.
void refuseExisting(const OutputSpec &spec, const std::string &target) {
    struct stat st;
    if (!spec.overwrite && ::lstat(target.c_str(), &st) == 0)
        cannotWrite(target, "it exists; give -y (or --overwrite) to replace it");
}

// Nor that of a folder, even when told to replace what is there.
void refuseFolder(const std::string &target) {
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        cannotWrite(target, "a folder of that name is in the way");
}

mode_t modeFor(const std::string &target) {
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return st.st_mode & 07777;
    return 0644 & ~currentUmask();
}

InputFiles::InputFiles(const std::vector<std::string> &paths) {
    for (const std::string &p : paths) {
        struct stat st;
        if (::stat(p.c_str(), &st) == 0)
            ids_.insert({st.st_dev, st.st_ino});
    }
}

void InputFiles::check(const std::string &target) const {
    struct stat st;
    if (!ids_.empty() && ::stat(target.c_str(), &st) == 0 && ids_.count({st.st_dev, st.st_ino}))
        cannotWrite(target, "it is a file of the input; give the output another name");
}

PendingFile::PendingFile(const std::string &target) {
    if (::access("/proc/self/fd", X_OK) == 0)
        fd_ = ::open(folderOf(target).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0)
        return;
    named_ = temporaryPattern(target);
    fd_ = ::mkostemp(named_.data(), O_CLOEXEC);
    if (fd_ < 0) {
        const int e = errno;
        named_.clear();
        cannotWrite(target, std::strerror(e));
    }
    guard_ = TemporaryFile(named_, false);
}

PendingFile::~PendingFile() {
    if (fd_ >= 0)
        ::close(fd_);
    if (!named_.empty())
        ::unlink(named_.c_str());
}

void PendingFile::commit(const std::string &target, mode_t mode) {
    if (::fchmod(fd_, mode) != 0)
        failedWriting(target, std::strerror(errno));
    if (named_.empty()) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        if (!overwrite_) {
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                if (errno == EEXIST)
                    cannotWrite(target, "it exists; give -y (or --overwrite) to replace it");
                failedWriting(target, std::strerror(errno));
            }
            return;
        }
        // A name of its own first, then the move over the target, which keeps the
        // target whole until the new file takes its place.
        for (int attempt = 0; named_.empty(); ++attempt) {
            // As many characters as the pattern's Xs, so that the name fits where it does.
            char digits[8];
            std::snprintf(digits, sizeof digits, "%06u", (unsigned(::getpid()) * 100u + unsigned(attempt)) % 1000000u);
            std::string name = temporaryPattern(target);
            name.replace(name.size() - 6, 6, digits);
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                named_ = name;
                guard_ = TemporaryFile(named_, false);
            } else if (errno != EEXIST || attempt > 100) {
                failedWriting(target, std::strerror(errno));
            }
        }
    }
    moveIntoPlace(named_, target, overwrite_);
    named_.clear();
    guard_.release();
}

} // namespace Vek::App
