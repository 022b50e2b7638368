#pragma once

// An output's files until they take their targets' places, and what they may take the place
// of. A file is written under a temporary name in its target's folder (or under no name at
// all) and gets the target's name only once it is complete. A target that exists is kept
// unless the user allows replacing it, a folder always is, and no output takes the place of a
// file of the input.

#include <set>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "MediaWriter.h"
#include "TemporaryFiles.h"

namespace Vek::App {

// The folder of a path's file ("." for a bare name), and the file's own name.
std::string folderOf(const std::string &path);
std::string baseName(const std::string &path);

// Refuses a target that exists unless the output may replace it (UsageError).
void refuseExisting(const OutputSpec &spec, const std::string &target);
// Refuses a target that is a folder, even when told to replace what is there.
void refuseFolder(const std::string &target);
// The mode a finished file gets: that of the file it replaces, else the usual one for a
// new file.
mode_t modeFor(const std::string &target);

// The files an output must never replace: the input's, compared by device and inode so
// that another name for the same file (a link, a path with "..") is caught as well.
class InputFiles {
public:
    explicit InputFiles(const std::vector<std::string> &paths);
    // Refuses `target` when it is one of them (UsageError).
    void check(const std::string &target) const;

private:
    std::set<std::pair<dev_t, ino_t>> ids_;
};

// The video file while it is written. Where the file system allows, it is a file without a
// name in the target's folder (O_TMPFILE): the system removes it however the process ends,
// even killed outright, and it gets its name only when it is complete. Elsewhere it is a
// hidden file beside the target, removed by the writer and by the fatal-signal guard.
class PendingFile {
public:
    // Throws UsageError when the file cannot be made.
    explicit PendingFile(const std::string &target);
    ~PendingFile();
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;

    int fd() const { return fd_; }

    // Gives the finished file the target's name and `mode`; with `overwrite`, in place of
    // what is there.
    void commit(const std::string &target, mode_t mode);
    void allowReplacing(bool overwrite) { overwrite_ = overwrite; }

private:
    int fd_ = -1;
    std::string named_; // empty while the file has no name
    TemporaryFile guard_;
    bool overwrite_ = false;
};

} // namespace Vek::App
