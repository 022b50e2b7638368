#include "fxplug/FxPrincipal.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

#include "fxplug/Runtime.h"
#include "xpc/ServiceListener.h"
#include "xpc/Socket.h"

namespace Fx {
namespace {

FxServiceClass &registered() {
    static FxServiceClass c;
    return c;
}

[[noreturn]] void fail(const std::string &reason) {
    const std::string &name = registered().name.empty() ? std::string("service") : registered().name;
    std::fprintf(stderr, "%s: %s\n", name.c_str(), reason.c_str());
    std::fflush(stderr);
    std::exit(2);
}

// The process's own arguments, without the program name: main hands nothing over.
std::vector<std::string> processArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        args.emplace_back(all, start, end - start);
        start = end + 1;
    }
    if (!args.empty())
        args.erase(args.begin());
    return args;
}

std::chrono::milliseconds parseSeconds(const std::string &text) {
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end || errno || !std::isfinite(v) || v < 0 || v > 1e7)
        fail("--idle needs a number of seconds, not \"" + text + "\"");
    return std::chrono::milliseconds(std::llround(v * 1000));
}

[[noreturn]] void print(const std::string &text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    std::exit(0);
}

// SIGTERM and SIGINT end the service as going idle does. Blocked in every thread (this one
// and all it starts), they are taken by a thread of their own, which may then wake the main
// loop; a handler could not. One that the service was started with ignored (SIGINT in a
// shell's background job) stays ignored.
class StopSignals {
public:
    StopSignals() {
        sigemptyset(&set_);
        for (int signal : {SIGTERM, SIGINT}) {
            struct sigaction now {};
            if (::sigaction(signal, nullptr, &now) == 0 && now.sa_handler != SIG_IGN)
                sigaddset(&set_, signal);
        }
        ::pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    }
    ~StopSignals() {
        leaving_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    void start(std::function<void()> onSignal) {
        thread_ = std::thread([this, onSignal = std::move(onSignal)] {
            const timespec tick{0, 100 * 1000 * 1000};
            while (!leaving_) {
                if (::sigtimedwait(&set_, nullptr, &tick) > 0) {
                    received_ = true;
                    onSignal();
                    return;
                }
            }
        });
    }
    bool received() const { return received_; }

private:
    sigset_t set_;
    std::atomic<bool> leaving_{false};
    std::atomic<bool> received_{false};
    std::thread thread_;
};

} // namespace

void FxPrincipal::registerServiceClass(FxServiceClass serviceClass) {
    registered() = std::move(serviceClass);
}

void FxPrincipal::startServicePrincipal() {
    const FxServiceClass &service = registered();
    if (!service.exportedObject)
        fail("no service class registered");
    std::chrono::milliseconds idle(60000);
    const auto args = processArguments();
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &option = args[i];
        if (option.rfind("--", 0) != 0 || option.size() < 3)
            fail("unexpected argument \"" + option + "\"");
        if (option == "--help")
            print(service.usage);
        if (option == "--version")
            print(service.name + " " + service.version + "\n");
        if (option != "--idle" &&
            std::find(service.options.begin(), service.options.end(), option) == service.options.end())
            fail("unknown option " + option);
        if (i + 1 >= args.size())
            fail(option + " needs a value");
        const std::string &value = args[++i];
        if (option == "--idle") {
            idle = parseSeconds(value);
            continue;
        }
        const std::string error = service.option ? service.option(option, value) : "unknown option " + option;
        if (!error.empty())
            fail(error);
    }

    Vek::Xpc::ServicePaths paths;
    Vek::Xpc::Fd listenLock;
    try {
        paths = Vek::Xpc::servicePaths();
        Vek::Xpc::ensurePrivateFolder(paths.folder);
        listenLock = Vek::Xpc::openPrivateFile(paths.listenLock);
    } catch (const Vek::Xpc::XpcError &e) {
        fail(e.what());
    }
    // The listen lock is held for the service's whole life, so a socket file without it is
    // stale. A service that is still stopping keeps it a moment longer: wait for that, but
    // leave at once when one is listening.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (::flock(listenLock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (Vek::Xpc::connectTo(paths.socket) || std::chrono::steady_clock::now() >= deadline)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // From the moment a socket of this service exists, a stop signal removes it.
    StopSignals signals;
    ::unlink(paths.socket.c_str());
    Vek::Xpc::Fd listening;
    try {
        listening = Vek::Xpc::listenAt(paths.socket);
    } catch (const Vek::Xpc::XpcError &e) {
        fail(e.what());
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Large blocks straight from the system and back to it when freed, as the platform's
    // allocator hands them out: memory that held bodies for clients goes back once they are
    // sent, instead of staying in the allocator's arenas of threads that may never need it.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);

    MainLoop &mainLoop = MainLoop::main();
    mainLoop.makeCurrentThreadMain();
    std::atomic<bool> idleReached{false};
    try {
        signals.start([&] { mainLoop.wake(); });
        Vek::Xpc::ServiceListener listener(std::move(listening), service.exportedObject, idle, [&] {
            ::unlink(paths.socket.c_str());
            idleReached = true;
            mainLoop.wake();
        });
        mainLoop.runModal([&] { return idleReached.load() || signals.received(); });
        // Gone from the rendezvous before the connections close, so no client finds a
        // service that is leaving; the listen lock is still held.
        ::unlink(paths.socket.c_str());
    } catch (const std::system_error &e) {
        ::unlink(paths.socket.c_str());
        fail(std::string("cannot start: ") + e.what());
    } catch (const Vek::Xpc::XpcError &e) {
        ::unlink(paths.socket.c_str());
        fail(e.what());
    }
    // Blocks that connections left behind still run on the main thread.
    mainLoop.runUntilIdle();
}

} // namespace Fx
