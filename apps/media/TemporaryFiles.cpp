#include "TemporaryFiles.h"

#include <atomic>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace Vek::App {

namespace {

// Fixed slots, written before they are marked used: the signal handler reads them without
// locks or allocation.
constexpr int kSlots = 16;

struct Slot {
    std::atomic<bool> used{false};
    std::atomic<bool> claimed{false};
    bool folder = false;
    char path[PATH_MAX] = {};
};

Slot gSlots[kSlots];
std::atomic<bool> gGuarding{false};
std::atomic<bool> gDying{false};

// The commit in progress, if any, and the thread it runs on.
struct Journal {
    PendingMove *moves = nullptr;
    std::size_t count = 0;
    const char *keep = nullptr;
    pid_t thread = 0;
    std::atomic<bool> finished{false}; // every file in place
};
Journal gJournal;
std::atomic<Journal *> gCommit{nullptr};
// A fatal signal on another thread waits for the commit to end.
std::atomic<bool> gHeld{false};

pid_t currentThread() noexcept {
    return pid_t(::syscall(SYS_gettid));
}

void undo(Journal &j) noexcept {
    for (std::size_t i = j.count; i-- > 0;) {
        PendingMove &m = j.moves[i];
        const int phase = m.phase.load();
        if (phase == PendingMove::Waiting || phase == PendingMove::Undone)
            continue;
        if (m.hadTarget.load()) {
            // The kept file back in its place; where the target is still that same file (its
            // replacement had not yet come), the rename leaves both names and the kept one goes.
            if (::rename(m.kept.c_str(), m.target.c_str()) == 0)
                ::unlink(m.kept.c_str());
        } else if (phase == PendingMove::Moved ||
                   (phase == PendingMove::Moving && ::access(m.temp.c_str(), F_OK) != 0)) {
            // The target is the finished file: a move cut short by a signal either happened
            // whole or not at all, and the finished file tells which.
            ::unlink(m.target.c_str());
        }
        m.phase.store(PendingMove::Undone);
    }
    ::rmdir(j.keep);
}

void finish(Journal &j) noexcept {
    j.finished.store(true);
    for (std::size_t i = 0; i < j.count; ++i)
        if (j.moves[i].hadTarget.load())
            ::unlink(j.moves[i].kept.c_str());
    ::rmdir(j.keep);
}

// A commit interrupted on its own thread is undone (or, its files all in place, finished);
// one running on another thread is waited for.
void settleCommit() noexcept {
    gHeld.store(true);
    Journal *j = gCommit.load();
    if (!j)
        return;
    if (j->thread == currentThread()) {
        if (j->finished.load())
            finish(*j);
        else
            undo(*j);
        return;
    }
    const timespec pause{0, 1000000};
    while (gCommit.load() == j)
        ::nanosleep(&pause, nullptr);
}

constexpr int kFatalSignals[] = {SIGHUP,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGSEGV,
                                 SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS};

// Every entry of a folder, then the folder: what a writer's temporary folder holds is its
// own files, nothing below them. getdents64 and unlinkat are safe in a signal handler;
// opendir and readdir are not.
void removeFolder(const char *path) noexcept {
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        alignas(8) char buffer[4096];
        for (;;) {
            const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (long at = 0; at < n;) {
                struct Entry {
                    unsigned long long ino;
                    long long off;
                    unsigned short reclen;
                    unsigned char type;
                    char name[1];
                };
                const auto *e = reinterpret_cast<const Entry *>(buffer + at);
                if (std::strcmp(e->name, ".") != 0 && std::strcmp(e->name, "..") != 0)
                    ::unlinkat(fd, e->name, 0);
                at += e->reclen;
            }
        }
        ::close(fd);
    }
    ::rmdir(path);
}

extern "C" void onFatalSignal(int signal) {
    gDying.store(true);
    TemporaryFiles::removeAll();
    // Raised again with the default action, the signal ends the process as it would have
    // (with a core dump where the system keeps one) once this handler returns.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void install(int signal) {
    struct sigaction sa {};
    sa.sa_handler = onFatalSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
    sigaction(signal, &sa, nullptr);
}

} // namespace

int TemporaryFiles::add(const std::string &path, bool folder) {
    if (path.empty() || path.size() >= PATH_MAX)
        return -1;
    for (int i = 0; i < kSlots; ++i) {
        bool expected = false;
        if (!gSlots[i].claimed.compare_exchange_strong(expected, true))
            continue;
        std::memcpy(gSlots[i].path, path.c_str(), path.size() + 1);
        gSlots[i].folder = folder;
        gSlots[i].used.store(true, std::memory_order_release);
        return i;
    }
    return -1;
}

void TemporaryFiles::forget(int slot) {
    if (slot < 0 || slot >= kSlots)
        return;
    gSlots[slot].used.store(false, std::memory_order_release);
    gSlots[slot].claimed.store(false, std::memory_order_release);
}

void TemporaryFiles::removeAll() noexcept {
    settleCommit();
    for (Slot &s : gSlots) {
        if (!s.used.load(std::memory_order_acquire))
            continue;
        if (s.folder)
            removeFolder(s.path);
        else
            ::unlink(s.path);
    }
}

void TemporaryFiles::beginMoves(std::vector<PendingMove> &moves, const std::string &keep) {
    gJournal.moves = moves.data();
    gJournal.count = moves.size();
    gJournal.keep = keep.c_str();
    gJournal.thread = currentThread();
    gJournal.finished.store(false);
    gCommit.store(&gJournal);
}

void TemporaryFiles::undoMoves() noexcept {
    if (Journal *j = gCommit.load())
        undo(*j);
}

void TemporaryFiles::finishMoves() noexcept {
    if (Journal *j = gCommit.load())
        finish(*j);
}

void TemporaryFiles::endMoves() noexcept {
    gCommit.store(nullptr);
    // A fatal signal on another thread waited for this: it ends the process now.
    if (gHeld.load())
        for (;;)
            ::pause();
}

void TemporaryFiles::guardFatalSignals() {
    for (const int signal : kFatalSignals)
        install(signal);
    gGuarding.store(true);
}

void TemporaryFiles::keepGuarding() {
    if (!gGuarding.load() || gDying.load())
        return;
    for (const int signal : kFatalSignals) {
        struct sigaction now {};
        if (sigaction(signal, nullptr, &now) == 0 && now.sa_handler != onFatalSignal)
            install(signal);
    }
}

} // namespace Vek::App
