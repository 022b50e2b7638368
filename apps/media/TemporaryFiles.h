#pragma once

// The temporary outputs of this process: hidden files and folders beside their targets,
// moved into place when complete. A run that dies must not leave them where a user sees
// them: the fatal signals the process can catch remove every one that is registered, then
// end the process as the signal would have. Nor may it leave an output of several files
// half moved into place: a commit of such files is journalled here, so that a fatal signal
// puts every target back as it was, or lets the commit end first.

#include <atomic>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Vek::App {

// One file of a commit that moves several into place. The names are set before the commit
// starts and not changed while it runs: the signal handler reads them.
struct PendingMove {
    enum Phase : int { Waiting, Keeping, Moving, Moved, Undone };
    std::string temp;   // the finished file
    std::string target; // its place
    std::string kept;   // where what the target held waits, as a second link, until the end
    std::atomic<bool> hadTarget{false}; // set before the Keeping phase
    std::atomic<int> phase{Waiting};
};

class TemporaryFiles {
public:
    // Registers a file, or a folder of files, to be removed if the process dies; answers a
    // slot for forget(), or -1 when every slot is taken (the path then stays unguarded).
    static int add(const std::string &path, bool folder);
    // The path has been moved into place or removed.
    static void forget(int slot);
    // Removes every registered path now. A commit in progress is undone first when it runs
    // on the calling thread; on another thread, it is waited for, and its thread stops once
    // it has ended, so that the caller ends the process. Safe to call from a signal handler.
    static void removeAll() noexcept;
    // A commit of `moves` starts on this thread; what the targets held is kept in the folder
    // `keep`. One commit at a time; both must outlive endMoves().
    static void beginMoves(std::vector<PendingMove> &moves, const std::string &keep);
    // Every target made as it was before the commit: each one moved into place is removed
    // or gets back what it held; then the keep folder goes, unless what it holds could not be
    // put back.
    static void undoMoves() noexcept;
    // Every file is in place: what the targets held, and the keep folder, go.
    static void finishMoves() noexcept;
    // The commit has ended. Does not return when a fatal signal waits for the end.
    static void endMoves() noexcept;
    // Installs the handlers of the fatal signals (SIGABRT, SIGSEGV, SIGBUS, SIGHUP, SIGPIPE
    // and the others whose default ends the process, but SIGINT and SIGTERM, which cancel
    // the render). Call once, early in main.
    static void guardFatalSignals();
    // Libraries the plug-in loads (the OpenCL compiler's) put handlers of their own in place
    // when they start, some of which let a signal sent by another process pass: once the
    // guard is on, this puts it back on top. Cheap enough to call once per frame.
    static void keepGuarding();
};

// A registration for the life of a scope or object.
class TemporaryFile {
public:
    TemporaryFile() = default;
    TemporaryFile(const std::string &path, bool folder) : slot_(TemporaryFiles::add(path, folder)) {}
    ~TemporaryFile() { release(); }
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;
    TemporaryFile(TemporaryFile &&o) noexcept : slot_(o.slot_) { o.slot_ = -1; }
    TemporaryFile &operator=(TemporaryFile &&o) noexcept {
        if (this != &o) {
            release();
            slot_ = o.slot_;
            o.slot_ = -1;
        }
        return *this;
    }
    void release() {
        if (slot_ >= 0)
            TemporaryFiles::forget(slot_);
        slot_ = -1;
    }

private:
    int slot_ = -1;
};

} // namespace Vek::App
