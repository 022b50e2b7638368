#pragma once

// The GPU layer's own files: the device file in the user's configuration folder and the
// program cache in the user's cache folder, each inside a "Korvane" folder of its own
// (XDG base directories). The folders are private to the user: made one level at a time
// with mode 0700 and never widened, and every folder used must be a real directory (not a
// link) owned by the user and writable by nobody else. Files are opened without following
// links, created 0600, and replaced by writing a temporary file and renaming it. Nothing in
// them can hold a render up: a name that is not a regular file (a FIFO, a device, a folder)
// counts as no file and is never opened for real, and locks are waited for a bounded time.
//
// The helpers never throw, except readExactly and writeExactly: a folder that cannot be
// found, made or trusted answers false, and callers treat its files as absent.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

namespace Vek::GPGPU {

enum class SettingsKind {
    Config, // $XDG_CONFIG_HOME (else ~/.config): the device file
    Cache,  // $XDG_CACHE_HOME (else ~/.cache): the program cache
};

inline constexpr const char *kSettingsFolderName = "Korvane";
inline constexpr const char *kProgramCacheFolder = "Vek_OpenCL_Cache";

// An open, checked settings folder (Korvane or a subfolder of it).
class SettingsFolder {
public:
    // Makes and checks the folders; none when any step is refused.
    static std::optional<SettingsFolder> open(SettingsKind kind, const std::string &subfolder = std::string());
    SettingsFolder(SettingsFolder &&other) noexcept;
    SettingsFolder &operator=(SettingsFolder &&other) noexcept;
    SettingsFolder(const SettingsFolder &) = delete;
    SettingsFolder &operator=(const SettingsFolder &) = delete;
    ~SettingsFolder();

    const std::string &path() const { return path_; }
    int descriptor() const { return fd_; }

    // A regular file of the folder opened for reading, or null (missing, a link, not a file).
    std::FILE *openForReading(const std::string &name, bool binary) const;
    // Size of a regular file; none when missing or not a regular file.
    std::optional<std::uint64_t> fileSize(const std::string &name) const;
    // Writes the whole contents under a temporary name, then renames it over the file.
    bool replaceFile(const std::string &name, const std::string &contents) const;
    bool removeFile(const std::string &name) const;
    // Removes the regular files whose status changed before the limit, except the one named
    // keep (the folder's lock file); nothing else.
    void purgeOldFiles(std::time_t limit, const std::string &keep = std::string()) const;

private:
    SettingsFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
};

// An advisory lock on a lock file in the folder (made when missing), held while the object
// lives. A lock kept elsewhere is waited for up to `wait`, then given up (held() is false);
// so is a name that is not a regular file.
class SettingsFileLock {
public:
    enum Mode { Shared, Exclusive };
    // Longer than any holder of the system keeps a lock, short enough that a stuck holder
    // cannot hold a render up for good.
    static constexpr std::chrono::milliseconds kWait{30000};

    SettingsFileLock(const SettingsFolder &folder, const std::string &name, Mode mode = Exclusive,
                     std::chrono::milliseconds wait = kWait);
    SettingsFileLock(const SettingsFileLock &) = delete;
    SettingsFileLock &operator=(const SettingsFileLock &) = delete;
    ~SettingsFileLock();
    bool held() const { return fd_ >= 0; }
    // Not held because another kept the lock for the whole wait.
    bool keptElsewhere() const { return keptElsewhere_; }

private:
    int fd_ = -1;
    bool keptElsewhere_ = false;
};

// A file written under a temporary name in the folder and renamed over its real name by
// commit(); dropped unless committed.
class AtomicSettingsFile {
public:
    AtomicSettingsFile(const SettingsFolder &folder, std::string name, bool binary);
    AtomicSettingsFile(const AtomicSettingsFile &) = delete;
    AtomicSettingsFile &operator=(const AtomicSettingsFile &) = delete;
    ~AtomicSettingsFile();

    std::FILE *file() const { return file_; }
    bool commit();

private:
    const SettingsFolder &folder_;
    std::string name_, temporary_;
    std::FILE *file_ = nullptr;
};

// How openSettingsFile opens a file. Writing goes to a temporary file that the holder's
// commit() renames over the real one; there is no update or append in place (the device
// file replaces itself whole under its lock).
enum class SettingsMode { Read, Write, Remove };

// A file holder: the open file and, while writing, the temporary file behind it.
class SettingsFile {
public:
    SettingsFile();
    SettingsFile(const SettingsFile &) = delete;
    SettingsFile &operator=(const SettingsFile &) = delete;
    ~SettingsFile();

    std::FILE *file = nullptr;
    // Renames a written file into place; false for a file not opened for writing.
    bool commit();
    void close();

private:
    friend bool openSettingsFile(SettingsFile &, bool &, SettingsKind, const std::string &, const std::string &,
                                 SettingsMode, bool);
    std::optional<SettingsFolder> folder_;
    std::unique_ptr<AtomicSettingsFile> writer_;
};

// The path a settings file has (the folders are made and checked); none when refused.
std::optional<std::string> settingsPath(SettingsKind kind, const std::string &subfolder, const std::string &name);
// Closes what the holder had open, then opens, or for Remove deletes, the file. newFile is
// true unless the file exists with a size above 0. Answers whether the file is open (for
// Remove: whether it was deleted).
bool openSettingsFile(SettingsFile &holder, bool &newFile, SettingsKind kind, const std::string &subfolder,
                      const std::string &name, SettingsMode mode, bool binary);
// The program cache's files (binary) in the cache folder.
bool openCacheFileForReading(SettingsFile &holder, const std::string &subfolder, const std::string &name);
bool openCacheFileForWriting(SettingsFile &holder, const std::string &subfolder, const std::string &name);

// The whole file, or none.
std::optional<std::string> readSettingsFile(const SettingsFolder &folder, const std::string &name);

// One block read or written whole; no file or a short transfer throws Vek::Exception
// ("fread", "read error" / "fwrite", "write error").
void readExactly(std::FILE *file, void *buffer, std::size_t length);
void writeExactly(std::FILE *file, const void *data, std::size_t length);

// Purges the program cache folder of the kind, keeping the file named keep; false when the
// folder cannot be used.
bool purgeOldFiles(SettingsKind kind, const std::string &subfolder, std::time_t limit,
                   const std::string &keep = std::string());

} // namespace Vek::GPGPU
