#pragma once

// The temporary outputs of this process: hidden files and folders beside their targets,
// moved into place when complete. A run that dies must not leave them where a user sees
// them: the fatal signals the process can catch remove every one that is registered, then
// end the process as the signal would have.

#include <string>

namespace Vek::App {

class TemporaryFiles {
public:
    // Registers a file, or a folder of files, to be removed if the process dies; answers a
    // slot for forget(), or -1 when every slot is taken (the path then stays unguarded).
    static int add(const std::string &path, bool folder);
    // The path has been moved into place or removed.
    static void forget(int slot);
    // Removes every registered path now. Safe to call from a signal handler.
    static void removeAll() noexcept;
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
