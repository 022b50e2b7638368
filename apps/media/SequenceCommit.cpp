/*
 * Replaces a group of files with a record of each step, so that the moves can be undone. The plan
 * is built in full and registered with TemporaryFiles, then each file has its old target kept and
 * its new content renamed over it. The first failure ends the loop, and all moves are then either
 * undone or finished together.
 */
#include "SequenceCommit.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TemporaryFiles.h"

namespace Vek::App {

std::optional<CommitFailure> commitFiles(const std::vector<FileToCommit> &files, const std::string &folder,
                                         bool overwrite) {
    std::string keep = folder + "/.quellix-XXXXXX";
    if (!::mkdtemp(keep.data()))
        return CommitFailure{files.size(), errno};
    // Everything the moves need is made before the first one: a fatal signal on another
    // thread waits for the commit inside its handler, perhaps holding the allocator's lock.
    TemporaryFile keepGuard(keep, true);
    // Declared outside the try block because the moves are used long after it; the block removes
    // the still empty keep folder if memory runs out.
    std::vector<PendingMove> moves;
    try {
        moves = std::vector<PendingMove>(files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            moves[i].temp = files[i].temp;
            moves[i].target = files[i].target;
            moves[i].kept = keep + "/" + std::to_string(i);
        }
    } catch (...) {
        ::rmdir(keep.c_str());
        throw;
    }
    TemporaryFiles::beginMoves(moves, keep);
    // Released only after the moves are registered, so that the keep folder is never without
    // someone to remove it.
    keepGuard.release();
    std::optional<CommitFailure> failure;
    for (std::size_t i = 0; i < moves.size(); ++i) {
        PendingMove &m = moves[i];
        ::chmod(m.temp.c_str(), files[i].mode);
        struct stat st;
        if (overwrite && ::lstat(m.target.c_str(), &st) == 0) {
            m.hadTarget.store(true);
            m.phase.store(PendingMove::Keeping);
            // A link leaves the target under its name until the rename below replaces it. The
            // rename is the fallback where linking fails, and the name is then briefly vacant.
            if (::link(m.target.c_str(), m.kept.c_str()) != 0 && ::rename(m.target.c_str(), m.kept.c_str()) != 0) {
                failure = CommitFailure{i, errno};
                break;
            }
        }
        // Stored before the rename, so that an interruption between the two finds a move that may
        // have happened, not one that surely has not.
        m.phase.store(PendingMove::Moving);
        const int rc = overwrite ? ::rename(m.temp.c_str(), m.target.c_str())
                                 : ::renameat2(AT_FDCWD, m.temp.c_str(), AT_FDCWD, m.target.c_str(), RENAME_NOREPLACE);
        if (rc != 0) {
            failure = CommitFailure{i, errno};
            // Not moved: a target that appeared meanwhile is not ours to remove.
            m.phase.store(PendingMove::Keeping);
            break;
        }
        m.phase.store(PendingMove::Moved);
    }
    if (failure)
        TemporaryFiles::undoMoves();
    else
        TemporaryFiles::finishMoves();
    TemporaryFiles::endMoves();
    return failure;
}

} // namespace Vek::App
