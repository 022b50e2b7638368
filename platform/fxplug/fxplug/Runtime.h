#pragma once

// The small object runtime the host APIs are written against: interned selector and
// protocol names, reference-counted objects that can be asked for a selector, the few
// value classes the APIs pass (numbers, data, dictionaries, bundles, errors), the main
// loop with its queue, and the system log.

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Fx {

// An interned name: two selectors made from equal texts are the same pointer, so a
// selector handed to a host and later sent back compares by identity.
class Selector {
public:
    Selector() = default;
    static Selector intern(std::string_view name);
    const char *name() const { return name_ ? name_ : ""; }
    explicit operator bool() const { return name_ != nullptr; }
    friend bool operator==(Selector a, Selector b) { return a.name_ == b.name_; }
    friend bool operator!=(Selector a, Selector b) { return a.name_ != b.name_; }

private:
    explicit Selector(const char *name) : name_(name) {}
    const char *name_ = nullptr;
};

inline Selector sel(std::string_view name) {
    return Selector::intern(name);
}

// Protocols are named the same way.
using Protocol = Selector;

class NSObject;
using NSObjectPtr = std::shared_ptr<NSObject>;

// Base of every object that crosses the host/plug-in boundary. Ownership by shared
// pointer stands for retain and release; a plain pointer is a borrowed reference.
class NSObject : public std::enable_shared_from_this<NSObject> {
public:
    virtual ~NSObject();
    virtual bool respondsToSelector(Selector selector) const;
    // Sends a one-argument message by name; objects answer the selectors they implement
    // and throw std::invalid_argument ("unrecognized selector ...") for any other.
    virtual void performSelector(Selector selector, NSObject *argument);
};

class NSNumber final : public NSObject {
public:
    static std::shared_ptr<NSNumber> numberWithBool(bool value);
    static std::shared_ptr<NSNumber> numberWithInt(std::int32_t value);
    static std::shared_ptr<NSNumber> numberWithUnsignedInt(std::uint32_t value);
    static std::shared_ptr<NSNumber> numberWithDouble(double value);

    bool boolValue() const { return value_ != 0; }
    std::int32_t intValue() const { return std::int32_t(value_); }
    std::uint32_t unsignedIntValue() const { return std::uint32_t(value_); }
    double doubleValue() const { return value_; }
    bool isBool() const { return isBool_; }

private:
    double value_ = 0;
    bool isBool_ = false;
};

class NSData final : public NSObject {
public:
    static std::shared_ptr<NSData> dataWithBytes(const void *bytes, std::size_t length);
    const void *bytes() const { return bytes_.data(); }
    std::size_t length() const { return bytes_.size(); }

private:
    std::vector<std::uint8_t> bytes_;
};

class NSDictionary final : public NSObject {
public:
    NSObject *objectForKey(const std::string &key) const;
    void setObject(NSObjectPtr object, const std::string &key);
    std::size_t count() const { return entries_.size(); }
    const std::map<std::string, NSObjectPtr> &entries() const { return entries_; }

private:
    std::map<std::string, NSObjectPtr> entries_;
};

class NSError final : public NSObject {
public:
    NSError(int code, std::string text) : code_(code), text_(std::move(text)) {}
    int code() const { return code_; }
    const std::string &localizedDescription() const { return text_; }

private:
    int code_;
    std::string text_;
};

// A bundle: an identifier, a path and its information entries.
class NSBundle final : public NSObject {
public:
    NSBundle(std::string identifier, std::string path, std::map<std::string, std::string> info = {});
    const std::string &bundleIdentifier() const { return identifier_; }
    const std::string &bundlePath() const { return path_; }
    // The information entry for key, or null when there is none.
    const std::string *infoObjectForKey(const std::string &key) const;

    // The host process's bundle; null until the host program sets one.
    static std::shared_ptr<NSBundle> mainBundle();
    static void setMainBundle(std::shared_ptr<NSBundle> bundle);

private:
    std::string identifier_;
    std::string path_;
    std::map<std::string, std::string> info_;
};

// The main thread's run loop and queue. Blocks posted from any thread run on the main
// thread, in order, when the main thread runs the loop; a modal run is a nested run that
// returns when its condition holds.
class MainLoop {
public:
    static MainLoop &main();

    // Queues a block (dispatch_async on the main queue).
    void post(std::function<void()> block);
    // Runs the blocks queued so far and those they queue, until the queue is empty.
    // Must be called on the main thread. Answers the number of blocks run.
    std::size_t runUntilIdle();
    // Runs blocks until done() answers true; waits for new blocks while it is false.
    // Must be called on the main thread; may be nested inside a running block.
    void runModal(const std::function<bool()> &done);
    // Wakes a waiting modal run so that it evaluates its condition again.
    void wake();
    std::size_t pending() const;

    bool isMainThread() const;
    // Makes the calling thread the main thread (the host program calls this once, before
    // loading a plug-in; by default the thread that loaded this library is the main one).
    void makeCurrentThreadMain();

private:
    MainLoop();
    struct State;
    std::shared_ptr<State> state_;
};

// dispatch_async(dispatch_get_main_queue(), block)
void dispatchAsyncMain(std::function<void()> block);
// [NSThread isMainThread]
bool isMainThread();

// The system log. Lines go to stderr unless a sink is installed; a capture collects them
// for tests. The format is always a fixed text; messages are arguments.
void NSLog(const char *format, ...) __attribute__((format(printf, 1, 2)));
void NSLogv(const char *format, va_list arguments);

using LogSink = std::function<void(const std::string &line)>;
// Installs a sink (null restores stderr) and answers the previous one.
LogSink setLogSink(LogSink sink);

// Collects log lines while it lives; the previous sink is restored afterwards.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    std::vector<std::string> lines() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    LogSink previous_;
};

} // namespace Fx
