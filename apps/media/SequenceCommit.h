#pragma once

// Moves the finished files of an output into place as one: until every file is in place,
// what each target held is kept, as a second link, in a hidden folder beside them, so that
// a failure, or a fatal signal, puts every target back as it was.

#include <cstddef>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Vek::App {

struct FileToCommit {
    std::string temp;   // the finished file
    std::string target; // its place, in `folder`
    mode_t mode = 0644; // the finished file gets
};

// Why a commit failed: the file (an index into the files; their count for the keep folder)
// and errno. EEXIST: without leave to replace, a target appeared meanwhile.
struct CommitFailure {
    std::size_t file = 0;
    int error = 0;
};

// Nothing is moved on failure. With `overwrite`, targets that exist are replaced; without
// it, none is.
std::optional<CommitFailure> commitFiles(const std::vector<FileToCommit> &files, const std::string &folder,
                                         bool overwrite);

} // namespace Vek::App
