/*
 * Implements the object runtime: interned names, small value objects, the main bundle, the main
 * thread's block queue and the log. Process-wide state sits behind mutexes, which are released
 * before a queued block or a log sink is called, so that code may post, log or run a nested loop
 * itself. Posted blocks wait until the main thread calls runUntilIdle or runModal. Log calls
 * format one line in NSLogv, which hands it to the installed sink or to stderr.
 */
#include "fxplug/Runtime.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

namespace Fx {

Selector Selector::intern(std::string_view name) {
    // Interned texts live for the whole process: selectors are compared by address.
    static std::mutex mutex;
    // Never freed, so names held by static objects stay valid through process exit. The set is
    // node-based: a rehash moves no string, and the pointers handed out stay good.
    static std::unordered_set<std::string> *names = new std::unordered_set<std::string>();
    std::lock_guard lock(mutex);
    // For a text already in the set, emplace inserts nothing and gives the existing entry, so
    // equal names get the same address.
    auto it = names->emplace(name).first;
    return Selector(it->c_str());
}

NSObject::~NSObject() = default;

// The base class answers no selector; a subclass that handles some overrides this together with
// performSelector, whose base version throws.
bool NSObject::respondsToSelector(Selector) const {
    return false;
}

void NSObject::performSelector(Selector selector, NSObject *) {
    throw std::invalid_argument(std::string("unrecognized selector sent to instance: ") + selector.name());
}

std::shared_ptr<NSNumber> NSNumber::numberWithBool(bool value) {
    auto n = std::make_shared<NSNumber>();
    n->value_ = value ? 1 : 0;
    n->isBool_ = true;
    return n;
}

std::shared_ptr<NSNumber> NSNumber::numberWithInt(std::int32_t value) {
    auto n = std::make_shared<NSNumber>();
    n->value_ = value;
    return n;
}

// The value is held as a double, which represents all 32-bit integers exactly, 4294967295
// included.
std::shared_ptr<NSNumber> NSNumber::numberWithUnsignedInt(std::uint32_t value) {
    auto n = std::make_shared<NSNumber>();
    n->value_ = value;
    return n;
}

std::shared_ptr<NSNumber> NSNumber::numberWithDouble(double value) {
    auto n = std::make_shared<NSNumber>();
    n->value_ = value;
    return n;
}

// Copies the bytes, so the caller's buffer may go away afterwards.
std::shared_ptr<NSData> NSData::dataWithBytes(const void *bytes, std::size_t length) {
    auto d = std::make_shared<NSData>();
    const auto *p = static_cast<const std::uint8_t *>(bytes);
    d->bytes_.assign(p, p + length);
    return d;
}

// The result is borrowed: it lasts while the dictionary or another owner holds the object, and
// setObject on the same key may release it.
NSObject *NSDictionary::objectForKey(const std::string &key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second.get();
}

// Replaces an earlier object under the key. A null object still counts as an entry, though
// objectForKey then answers null as for a missing key.
void NSDictionary::setObject(NSObjectPtr object, const std::string &key) {
    entries_[key] = std::move(object);
}

NSBundle::NSBundle(std::string identifier, std::string path, std::map<std::string, std::string> info)
    : identifier_(std::move(identifier)), path_(std::move(path)), info_(std::move(info)) {}

const std::string *NSBundle::infoObjectForKey(const std::string &key) const {
    auto it = info_.find(key);
    return it == info_.end() ? nullptr : &it->second;
}

namespace {
// Function-local statics are made at first use, so other static initialisers can call these
// whatever the load order.
std::mutex &mainBundleMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<NSBundle> &mainBundleSlot() {
    static std::shared_ptr<NSBundle> b;
    return b;
}
} // namespace

// Answers an owning copy, so the bundle outlives a later setMainBundle for as long as the caller
// keeps it.
std::shared_ptr<NSBundle> NSBundle::mainBundle() {
    std::lock_guard lock(mainBundleMutex());
    return mainBundleSlot();
}

void NSBundle::setMainBundle(std::shared_ptr<NSBundle> bundle) {
    std::lock_guard lock(mainBundleMutex());
    mainBundleSlot() = std::move(bundle);
}

struct MainLoop::State {
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    std::thread::id mainThread = std::this_thread::get_id();
    // Counts calls of wake(), so that a waiting modal run can tell one from a spurious wakeup.
    std::uint64_t wakes = 0;
};

MainLoop::MainLoop() : state_(std::make_shared<State>()) {}

MainLoop &MainLoop::main() {
    // Made while the library loads, so that the loading thread is the main thread.
    static MainLoop *loop = new MainLoop();
    return *loop;
}

namespace {
// Binds the main thread at load time, before any plug-in code can ask.
const bool mainLoopMade = (MainLoop::main(), true);
} // namespace

void MainLoop::post(std::function<void()> block) {
    {
        std::lock_guard lock(state_->mutex);
        state_->queue.push_back(std::move(block));
    }
    state_->wake.notify_all();
}

std::size_t MainLoop::runUntilIdle() {
    if (!isMainThread())
        throw std::logic_error("MainLoop::runUntilIdle: not on the main thread");
    std::size_t ran = 0;
    for (;;) {
        // The block is taken off the queue under the lock but run without it, because it may post
        // more blocks or start a nested modal run. If block A posts B, both run and the answer is
        // 2.
        std::function<void()> block;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->queue.empty())
                return ran;
            block = std::move(state_->queue.front());
            state_->queue.pop_front();
        }
        block();
        ++ran;
    }
}

void MainLoop::runModal(const std::function<bool()> &done) {
    if (!isMainThread())
        throw std::logic_error("MainLoop::runModal: not on the main thread");
    // The condition is asked before each block. If the first of three queued blocks makes it true,
    // the other two stay queued for the enclosing run.
    while (!done()) {
        std::function<void()> block;
        {
            std::unique_lock lock(state_->mutex);
            const std::uint64_t seen = state_->wakes;
            state_->wake.wait(lock, [&] { return !state_->queue.empty() || state_->wakes != seen; });
            // An empty queue here means that wake() ended the wait, so go back and ask done()
            // again.
            if (state_->queue.empty())
                continue;
            block = std::move(state_->queue.front());
            state_->queue.pop_front();
        }
        block();
    }
}

void MainLoop::wake() {
    {
        std::lock_guard lock(state_->mutex);
        // Notifying alone would not do: with an empty queue and an unchanged count the waiting run
        // goes back to sleep.
        ++state_->wakes;
    }
    state_->wake.notify_all();
}

std::size_t MainLoop::pending() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
}

bool MainLoop::isMainThread() const {
    std::lock_guard lock(state_->mutex);
    return state_->mainThread == std::this_thread::get_id();
}

void MainLoop::makeCurrentThreadMain() {
    std::lock_guard lock(state_->mutex);
    state_->mainThread = std::this_thread::get_id();
}

void dispatchAsyncMain(std::function<void()> block) {
    MainLoop::main().post(std::move(block));
}

bool isMainThread() {
    return MainLoop::main().isMainThread();
}

namespace {
std::mutex &logMutex() {
    static std::mutex m;
    return m;
}
LogSink &logSink() {
    static LogSink s;
    return s;
}
} // namespace

void NSLogv(const char *format, va_list arguments) {
    va_list copy;
    // Formatting consumes the argument list and it is needed twice, so the measuring pass works on
    // a copy.
    va_copy(copy, arguments);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string line;
    if (n > 0) {
        // One extra byte for the terminator vsnprintf writes: "abc" measures 3, needs 4, and is
        // cut back to 3.
        line.resize(std::size_t(n) + 1);
        std::vsnprintf(line.data(), line.size(), format, arguments);
        line.resize(std::size_t(n));
    }
    // The sink is copied and called outside the lock, since a sink that logs or calls setLogSink
    // would otherwise deadlock.
    LogSink sink;
    {
        std::lock_guard lock(logMutex());
        sink = logSink();
    }
    if (sink) {
        sink(line);
        return;
    }
    std::lock_guard lock(logMutex());
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

void NSLog(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    NSLogv(format, arguments);
    va_end(arguments);
}

// A thread already inside NSLogv may still call the previous sink after this returns, as it works
// on its own copy.
LogSink setLogSink(LogSink sink) {
    std::lock_guard lock(logMutex());
    LogSink previous = std::move(logSink());
    logSink() = std::move(sink);
    return previous;
}

struct LogCapture::State {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
    // The sink shares ownership of the lines, so a late call on another thread still has somewhere
    // to write after the capture is gone.
    auto state = state_;
    previous_ = setLogSink([state](const std::string &line) {
        std::lock_guard lock(state->mutex);
        state->lines.push_back(line);
    });
}

// Nested captures must end in reverse order, or an outer one's sink is put back after it has
// ended.
LogCapture::~LogCapture() {
    setLogSink(std::move(previous_));
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

} // namespace Fx
