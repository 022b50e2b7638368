/*
 * Keeps settings and cache files in private folders below the user's XDG base folders. A
 * SettingsFolder holds an open directory descriptor, and file names are resolved against it
 * instead of through the full path again. Writes go to a temporary file in the same folder, which
 * commit renames over the target; without a commit the old file stays and the temporary one is
 * deleted. SettingsFile bundles folder, writer and stream: openSettingsFile fills it, and a writer
 * must commit before closing it. Locking is separate and does not happen on its own when files are
 * opened.
 */
#include "gpu/SettingsFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <thread>

#include "core/Exception.h"
#include "core/FormatToString.h"

namespace Vek::GPGPU {

namespace {

// A relative HOME is ignored in favour of the password database entry; the result is empty when
// neither gives an absolute path.
std::string homeFolder() {
    if (const char *home = std::getenv("HOME"); home && home[0] == '/')
        return home;
    if (const passwd *pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
        return pw->pw_dir;
    return std::string();
}

// The XDG base folder of the kind; only absolute settings count, as the XDG rules say.
std::string baseFolder(SettingsKind kind) {
    const char *variable = kind == SettingsKind::Config ? "XDG_CONFIG_HOME" : "XDG_CACHE_HOME";
    // With XDG_CONFIG_HOME set to "conf", the value is skipped and the result is the home folder
    // plus "/.config".
    if (const char *v = std::getenv(variable); v && v[0] == '/')
        return v;
    const std::string home = homeFolder();
    if (home.empty())
        return std::string();
    return home + (kind == SettingsKind::Config ? "/.config" : "/.cache");
}

// A folder we keep files in: a directory (the descriptor was opened without following a
// link), ours, and writable by nobody else.
bool trusted(int fd) {
    struct stat st;
    // 022 is the write bit of group and others: 0755 & 022 is 0 and passes, 0775 & 022 is 020 and
    // fails.
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

// Opens (making it 0700 when missing) the child folder of parent, one level only.
int openChildFolder(int parent, const char *name) {
    // EEXIST does not say what exists; the open flags refuse a link or a plain file, and the check
    // after it looks at owner and mode.
    if (mkdirat(parent, name, 0700) != 0 && errno != EEXIST)
        return -1;
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (!trusted(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Accepts a single path component, so a name can't lead out of the folder descriptor it is used
// with.
bool validName(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Gives each temporary file of this process a different number, also across threads, until the
// counter wraps.
std::atomic<unsigned> gTemporaryCounter{0};

// Opens a regular file of the folder, or makes it with O_CREAT in the flags. Anything else
// at the name is refused before it is opened; the open itself does not wait (a FIFO swapped
// in meanwhile opens at once with O_NONBLOCK, and fstat then refuses it), and the descriptor
// is made blocking again for the caller.
int openRegularFile(int folder, const std::string &name, int flags, mode_t mode = 0) {
    if (!validName(name))
        return -1;
    struct stat st;
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // A missing name passes this stage only with O_CREAT; any other stat failure is refused.
        if (!S_ISREG(st.st_mode))
            return -1;
    } else if (errno != ENOENT || (flags & O_CREAT) == 0) {
        return -1;
    }
    const int fd = openat(folder, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    const int status = fcntl(fd, F_GETFL);
    // The earlier check was on the name, which may have been replaced since; this one is on the
    // opened file itself.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

std::optional<SettingsFolder> SettingsFolder::open(SettingsKind kind, const std::string &subfolder) {
    std::string path = baseFolder(kind);
    if (path.empty())
        return std::nullopt;
    // The base folder itself may be made (one level, 0700) but is otherwise the user's.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    const int base = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base < 0)
        return std::nullopt;
    int fd = openChildFolder(base, kSettingsFolderName);
    // The child descriptor stands on its own, so the base is closed at once, whether or not the
    // child opened.
    close(base);
    if (fd < 0)
        return std::nullopt;
    path += std::string("/") + kSettingsFolderName;
    if (!subfolder.empty()) {
        // Only one level is possible: "a/b" is refused, and the folder opened so far must be
        // closed here.
        if (!validName(subfolder)) {
            close(fd);
            return std::nullopt;
        }
        const int sub = openChildFolder(fd, subfolder.c_str());
        close(fd);
        if (sub < 0)
            return std::nullopt;
        fd = sub;
        path += "/" + subfolder;
    }
    return SettingsFolder(fd, path);
}

SettingsFolder::SettingsFolder(SettingsFolder &&other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
    // -1 marks the moved-from object as owning nothing; otherwise both destructors would close the
    // same descriptor.
    other.fd_ = -1;
}

SettingsFolder &SettingsFolder::operator=(SettingsFolder &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

SettingsFolder::~SettingsFolder() {
    if (fd_ >= 0)
        close(fd_);
}

std::FILE *SettingsFolder::openForReading(const std::string &name, bool binary) const {
    const int fd = openRegularFile(fd_, name, O_RDONLY);
    if (fd < 0)
        return nullptr;
    // On success the stream owns the descriptor and fclose closes it; on failure it is still ours
    // to close.
    std::FILE *f = fdopen(fd, binary ? "rb" : "r");
    if (!f)
        close(fd);
    return f;
}

// An empty file gives 0, while a missing name, a link or a folder gives no value.
std::optional<std::uint64_t> SettingsFolder::fileSize(const std::string &name) const {
    struct stat st;
    if (!validName(name) || fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return std::uint64_t(st.st_size);
}

// Each early return leaves the old file untouched, because the destructor of the uncommitted file
// removes the temporary one. Empty contents produce an empty file.
bool SettingsFolder::replaceFile(const std::string &name, const std::string &contents) const {
    AtomicSettingsFile file(*this, name, true);
    if (!file.file())
        return false;
    if (!contents.empty() && std::fwrite(contents.data(), 1, contents.size(), file.file()) != contents.size())
        return false;
    return file.commit();
}

bool SettingsFolder::removeFile(const std::string &name) const {
    return validName(name) && unlinkat(fd_, name.c_str(), 0) == 0;
}

void SettingsFolder::purgeOldFiles(std::time_t limit, const std::string &keep) const {
    // closedir closes the descriptor given to fdopendir, so fd_ itself can't be handed over.
    // Opening "." also gives a read position of its own, so every purge starts at the first entry.
    const int fd = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR *dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return;
    }
    while (const dirent *e = readdir(dir)) {
        struct stat st;
        if ((!keep.empty() && keep == e->d_name) || fstatat(fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        // The status change time also moves on a chmod or rename, not just on a write. A file
        // exactly at the limit stays; abandoned temporary files go like the others.
        if (st.st_ctime < limit)
            unlinkat(fd_, e->d_name, 0);
    }
    closedir(dir);
}

SettingsFileLock::SettingsFileLock(const SettingsFolder &folder, const std::string &name, Mode mode,
                                   std::chrono::milliseconds wait) {
    // The lock file is made when missing and is not deleted afterwards; the lock is on the file,
    // its contents are not used.
    fd_ = openRegularFile(folder.descriptor(), name, O_RDWR | O_CREAT, 0600);
    if (fd_ < 0)
        return;
    // Polled, so that the wait has an end: holders keep these locks for moments, and the
    // first attempts come quickly.
    const auto end = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        // There is at least one attempt, even with a wait of zero. Later attempts follow after 1,
        // 2, 4, 8, 16 and then 20 ms each.
        if (flock(fd_, (mode == Shared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0)
            return;
        if (errno != EWOULDBLOCK && errno != EINTR)
            break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) {
            // Tells a caller that the lock was held by someone else until the time ran out, as
            // opposed to the file or the lock call failing.
            keptElsewhere_ = true;
            break;
        }
        // The pause is cut to the time left, so the last attempt falls at about the end of the
        // wait.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, end - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    close(fd_);
    fd_ = -1;
}

SettingsFileLock::~SettingsFileLock() {
    if (fd_ >= 0) {
        // An flock lock belongs to the open file description, which a forked child shares; closing
        // only our descriptor would leave it held there, an explicit unlock does not.
        flock(fd_, LOCK_UN);
        close(fd_);
    }
}

AtomicSettingsFile::AtomicSettingsFile(const SettingsFolder &folder, std::string name, bool binary)
    : folder_(folder), name_(std::move(name)) {
    if (!validName(name_))
        return;
    static thread_local std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 16 && !file_; ++attempt) {
        // For "a.bin" this gives a name like ".a.bin.4711.0.1f2e3d4c". It lies in the target's
        // folder because a rename works only within one file system.
        temporary_ = formatToString(".%s.%d.%u.%08x", name_.c_str(), int(getpid()), gTemporaryCounter.fetch_add(1),
                                    unsigned(random()));
        const int fd = openat(folder_.descriptor(), temporary_.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            // O_EXCL refuses a name already taken, and another one is tried, up to 16 in all;
            // other errors end the attempts.
            if (errno == EEXIST)
                continue;
            break;
        }
        file_ = fdopen(fd, binary ? "wb" : "w");
        if (!file_) {
            close(fd);
            unlinkat(folder_.descriptor(), temporary_.c_str(), 0);
        }
    }
}

AtomicSettingsFile::~AtomicSettingsFile() {
    if (file_) {
        std::fclose(file_);
        unlinkat(folder_.descriptor(), temporary_.c_str(), 0);
    }
}

bool AtomicSettingsFile::commit() {
    if (!file_)
        return false;
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    const bool written = std::fflush(file_) == 0 && fsync(fileno(file_)) == 0;
    const bool closed = std::fclose(file_) == 0;
    // fclose ends the stream even when it reports an error, so the pointer is cleared to keep the
    // destructor from closing it again.
    file_ = nullptr;
    // The rename replaces the target in one step, so a reader opening the name gets either the old
    // file or the complete new one.
    if (written && closed &&
        renameat(folder_.descriptor(), temporary_.c_str(), folder_.descriptor(), name_.c_str()) == 0)
        return true;
    unlinkat(folder_.descriptor(), temporary_.c_str(), 0);
    return false;
}

std::optional<std::string> readSettingsFile(const SettingsFolder &folder, const std::string &name) {
    std::FILE *f = folder.openForReading(name, true);
    if (!f)
        return std::nullopt;
    std::string text;
    char buffer[16384];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    // fread returns 0 both at the end and on an error, so the stream is asked before it is closed;
    // a partly read text is not returned.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed)
        return std::nullopt;
    return text;
}

void readExactly(std::FILE *file, void *buffer, std::size_t length) {
    // A file that ends early counts as an error too; a length of 0 succeeds on any open stream.
    if (!file || std::fread(buffer, 1, length, file) != length)
        throw Vek::Exception("fread", "read error");
}

void writeExactly(std::FILE *file, const void *data, std::size_t length) {
    if (!file || std::fwrite(data, 1, length, file) != length)
        throw Vek::Exception("fwrite", "write error");
}

SettingsFile::SettingsFile() = default;

SettingsFile::~SettingsFile() {
    close();
}

void SettingsFile::close() {
    if (writer_) {
        writer_.reset(); // an uncommitted temporary file goes with it
    } else if (file) {
        // Reached for a file opened for reading; while writing, the stream belongs to writer_ and
        // must not be closed here.
        std::fclose(file);
    }
    file = nullptr;
    // The folder goes last, since removing the temporary file still uses its descriptor.
    folder_.reset();
}

// Gives false for a file opened for reading. The stream is gone afterwards even when the commit
// fails, so a retry needs a new open.
bool SettingsFile::commit() {
    if (!writer_)
        return false;
    const bool ok = writer_->commit();
    writer_.reset();
    file = nullptr;
    return ok;
}

std::optional<std::string> settingsPath(SettingsKind kind, const std::string &subfolder, const std::string &name) {
    // Opening the folder creates it when missing, so asking for a path has that side effect; the
    // file itself need not exist.
    auto folder = SettingsFolder::open(kind, subfolder);
    if (!folder || !validName(name))
        return std::nullopt;
    return folder->path() + "/" + name;
}

bool openSettingsFile(SettingsFile &holder, bool &newFile, SettingsKind kind, const std::string &subfolder,
                      const std::string &name, SettingsMode mode, bool binary) {
    // Reusing a holder discards a write that was not committed.
    holder.close();
    newFile = true;
    holder.folder_ = SettingsFolder::open(kind, subfolder);
    if (!holder.folder_)
        return false;
    if (mode == SettingsMode::Remove) {
        const bool removed = holder.folder_->removeFile(name);
        holder.folder_.reset();
        return removed;
    }
    const auto size = holder.folder_->fileSize(name);
    // Judged before opening: a missing or empty file counts as new. When writing, this describes
    // the file about to be replaced.
    newFile = !size || *size == 0;
    if (mode == SettingsMode::Write) {
        holder.writer_ = std::make_unique<AtomicSettingsFile>(*holder.folder_, name, binary);
        holder.file = holder.writer_->file();
        if (!holder.file)
            holder.writer_.reset();
    } else {
        holder.file = holder.folder_->openForReading(name, binary);
    }
    if (!holder.file)
        holder.folder_.reset();
    return holder.file != nullptr;
}

bool openCacheFileForReading(SettingsFile &holder, const std::string &subfolder, const std::string &name) {
    bool newFile = true;
    return openSettingsFile(holder, newFile, SettingsKind::Cache, subfolder, name, SettingsMode::Read, true);
}

// The data appears under its name only after commit on the holder.
bool openCacheFileForWriting(SettingsFile &holder, const std::string &subfolder, const std::string &name) {
    bool newFile = true;
    return openSettingsFile(holder, newFile, SettingsKind::Cache, subfolder, name, SettingsMode::Write, true);
}

// True means that the folder could be opened, not that a file was removed.
bool purgeOldFiles(SettingsKind kind, const std::string &subfolder, std::time_t limit, const std::string &keep) {
    auto folder = SettingsFolder::open(kind, subfolder);
    if (!folder)
        return false;
    folder->purgeOldFiles(limit, keep);
    return true;
}

} // namespace Vek::GPGPU
