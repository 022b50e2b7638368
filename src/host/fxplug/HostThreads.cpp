/*
 * Runs a band function on the host's threads, answers cancel and progress checks during a render,
 * and shows messages in a small window. runOnThreads puts a job on its stack, passes its address
 * through the host to threadEntry, runs the bands the host left out and then throws for the first
 * recorded failure. The cancelled flag is shared by the threads: while it is set, cancel and
 * progress checks throw. Messages collect in one string until showPendingMessage hands them to the
 * main thread.
 */
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "core/Exception.h"
#include "fxplug/Runtime.h"
#include "host/fxplug/Host.h"

namespace Vek::Host::FxPlug {

namespace {

// Failures cross from the host's threads as numbers, because threadEntry catches whatever a band
// throws; runOnThreads turns them back into exceptions.
enum ThreadStatus : std::int32_t {
    kThreadOk = 0,
    kThreadOutOfMemory = 1,
    kThreadSystemError = 2,
    kThreadInterrupted = 3,
    kThreadOtherFailure = 4,
};

// One fan-out, on the caller's stack; the host's threads reach it through its address.
struct ThreadJob {
    Vek::IP::ParallelFunction function;
    void *context;
    Host *host;
    std::uint64_t threadCount;
    // The first failing thread claims the record; the others leave it alone, so the
    // status and its error code always belong to the same failure.
    std::atomic<std::int32_t> status{kThreadOk};
    std::int32_t errorCode = 0;
    std::shared_ptr<Fx::NSError> hostError;
    // One byte per thread number, set by the thread that ran it: a host that runs fewer
    // threads than asked (or none) leaves bands that the caller then runs itself.
    std::vector<std::uint8_t> ran;

    // The swap to -1 lets one thread in. It writes the error code first and then stores the kind
    // with release order, so that the acquire load in runOnThreads sees both.
    void fail(std::int32_t kind, std::int32_t code = 0) {
        std::int32_t expected = kThreadOk;
        if (status.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) {
            errorCode = code;
            status.store(kind, std::memory_order_release);
        }
    }
};

// Calls threadEntry with the same dictionary keys the host's threads use, on the caller's thread
// and in band order. A failing band is recorded rather than thrown, so the later ones still run.
void runMissing(ThreadJob &job) {
    for (std::uint64_t i = 0; i < job.threadCount; ++i) {
        if (job.ran[i])
            continue;
        auto data = std::make_shared<Fx::NSDictionary>();
        data->setObject(Fx::NSNumber::numberWithUnsignedInt(std::uint32_t(i)), "FxThreadNumber");
        ThreadJob *address = &job;
        data->setObject(Fx::NSData::dataWithBytes(&address, sizeof address), "FxThreadObject");
        Host::threadEntry(data.get());
    }
}

} // namespace

// The thread count comes from the argument, else the override, else the number of cores: threads 0
// with an override of 6 on 8 cores gives 6 bands. The job lives on this stack, so no host thread
// may use its address after the return.
void Host::runOnThreads(Vek::IP::ParallelFunction function, void *context, int threads) {
    std::uint64_t n = threads > 0 ? std::uint64_t(threads) : 0;
    if (n == 0)
        n = threadOverride;
    const std::uint32_t cores = resources ? resources->numberOfCores() : 0;
    if (n == 0)
        n = cores;
    ThreadJob job;
    job.function = function;
    job.context = context;
    job.host = this;
    ThreadJob *address = &job;
    auto data = Fx::NSData::dataWithBytes(&address, sizeof address);
    if (resources && principal && n > 0 && n <= UINT32_MAX) {
        job.threadCount = n;
        job.ran.assign(n, 0);
        resources->performSelector(Fx::sel("onThread:"), principal, data, std::uint32_t(n), true, &job.hostError);
    } else {
        // Without the host's threads the work still has to be done: one band on this
        // thread, so that no caller is told its output was written when it was not.
        job.threadCount = 1;
        job.ran.assign(1, 0);
    }
    // Runs in both cases: it fills gaps after the host's threads, and in the fallback it does the
    // whole work.
    runMissing(job);
    switch (job.status.load(std::memory_order_acquire)) {
    case kThreadOk:
        return;
    case kThreadOutOfMemory:
        throw std::bad_alloc();
    case kThreadSystemError:
        throw Vek::SysException("Vek::Host::FxPlug::Thread::thread", job.errorCode);
    case kThreadInterrupted:
        throw Vek::Interrupted();
    default:
        throw Vek::Exception("Vek::Host::FxPlug::Thread::thread", "An unknown error occurred in a thread.");
    }
}

void Host::threadEntry(Fx::NSDictionary *dictionary) {
    if (!dictionary)
        return;
    auto *number = dynamic_cast<Fx::NSNumber *>(dictionary->objectForKey("FxThreadNumber"));
    auto *data = dynamic_cast<Fx::NSData *>(dictionary->objectForKey("FxThreadObject"));
    if (!number || !data || data->length() != sizeof(ThreadJob *))
        return;
    ThreadJob *job;
    std::memcpy(&job, data->bytes(), sizeof job);
    const std::uint32_t index = number->unsignedIntValue();
    if (index >= job->threadCount || job->ran[index])
        return;
    // Marked before the work, not after: a band that throws must not look missing and be run again
    // by runMissing.
    job->ran[index] = 1;
    try {
        // The graph's band runner takes (band, band count, band context, data): the band
        // context is the thread's number, so that only thread 0 talks to the host.
        job->function(int(index), int(job->threadCount), std::uintptr_t(index), job->context);
    } catch (const std::bad_alloc &) {
        job->fail(kThreadOutOfMemory);
    } catch (const Vek::SysException &e) {
        job->fail(kThreadSystemError, e.error());
    } catch (const Vek::Interrupted &) {
        job->fail(kThreadInterrupted);
    } catch (...) {
        job->fail(kThreadOtherFailure);
    }
}

int Host::threadCount() {
    if (threadOverride)
        return int(threadOverride);
    return resources ? int(resources->numberOfCores()) : 0;
}

void Host::setThreadCount(int count) {
    threadOverride = count > 0 ? std::uint64_t(count) : 0;
}

int Host::coreCount() {
    return resources ? int(resources->numberOfCores()) : 0;
}

// Steps shared by the cancel check and the progress report: answers true when the caller
// should go on and talk to the host.
bool Host::queryCancel(std::uintptr_t context) {
    // Tested before the context, so that threads other than 0 stop too, although the next test
    // keeps them from asking the host.
    if (cancelled.load(std::memory_order_acquire))
        throw Vek::Interrupted();
    if (context != 0)
        return false;
    // Looked up at the first need and then kept, a null answer included, so a host without the
    // service is not asked each time.
    if (progressLookupPending) {
        progressHandle = Fx::apiFor<Fx::FxProgressAPI>(apiManager);
        progressLookupPending = false;
    }
    return progressHandle != nullptr;
}

void Host::checkCancelled(std::uintptr_t context) {
    if (!queryCancel(context))
        return;
    if (progressHandle->userHasCancelled()) {
        cancelled.store(true, std::memory_order_release);
        throw Vek::Interrupted();
    }
}

void Host::progress(std::uintptr_t context, std::int64_t done, std::int64_t total) {
    if (!queryCancel(context))
        return;
    std::uint64_t d = std::uint64_t(done), t = std::uint64_t(total);
    applyProgressRanges(d, t);
    const float percent = float(d) / float(t) * 100.0f;
    if (progressHandle->updateProgress(percent)) {
        cancelled.store(true, std::memory_order_release);
        throw Vek::Interrupted();
    }
}

// Fits a step's progress into the enclosing ranges, each level working on the result of the one
// before. With 25 of 50 done, inside a level with done 1, total 4 and weight 1, done becomes 1000
// + 500 = 1500 and total 4000, which is 37.5 percent.
void Host::applyProgressRanges(std::uint64_t &done, std::uint64_t &total) const {
    // Avoids a division by zero below and in progress(): a step without a total counts as 0 of 1.
    if (total == 0) {
        done = 0;
        total = 1;
    }
    for (const ProgressRange &level : progressRanges.level) {
        const std::uint64_t i = level.done, c = level.total, s = level.weight;
        if (c < 2)
            continue;
        if (i >= c) {
            done = total = c * 1000;
        } else {
            done = i * 1000 + (s * done * 1000) / total;
            total = c * 1000;
        }
    }
}

void Host::appendMessage(const std::string &text) {
    if (!message.empty())
        message += "\n";
    message += text;
}

void Host::showPendingMessage() {
    if (message.empty())
        return;
    // Swapping empties the store, so a message is shown once; the text is then captured by value
    // because the window may open after this call has returned.
    std::string text;
    text.swap(message);
    auto *windows = Fx::apiFor<Fx::FxWindowAPI>(apiManager);
    PluginProtocol *target = principal;
    Fx::dispatchAsyncMain([target, windows, text] { showMessageWindow(target, windows, text); });
}

void showMessageWindow(PluginProtocol *principal, Fx::FxWindowAPI *windows, const std::string &text) {
    if (!principal)
        return;
    // One window at a time: an open one comes forward and keeps its text.
    if (Fx::NSWindow *open = principal->getModalDialog()) {
        open->makeKeyAndOrderFront(open);
        return;
    }
    if (!windows)
        return;
    Fx::NSWindow *window = windows->createWindowWithContentRect(Fx::NSRect{0, 0, 446, 244});
    if (!window)
        return;
    auto field = std::make_shared<Fx::NSTextField>(Fx::NSRect{24, 44, 402, 67});
    field->setBezeled(false);
    field->setBackgroundColor(window->backgroundColor());
    field->setEditable(false);
    field->setSelectable(false);
    window->contentView()->addSubview(field);
    field->setStringValue(text);
    field->sizeToFit();

    const Fx::NSRect tf = field->frame();
    const Fx::NSRect wf = window->frame();
    // The frame can be larger than its content, so the difference to the starting 446 x 244 is
    // added back. A text 200 wide gives 248 of content; one of 402 would need 450 and is held at
    // 446.
    const double width = std::min(tf.width + 48, 446.0) + wf.width - 446;
    const double height = tf.height + 56 + wf.height - 244;
    window->setFrame(Fx::NSRect{0, 0, width, height}, false);

    auto button = std::make_shared<Fx::NSButton>(Fx::NSRect{window->frame().width - 115, 12, 95, 32});
    button->setTitle("OK");
    button->setAction(Fx::sel("stopModalDialog:"));
    button->setTarget(principal);
    button->setBezelStyle(1);
    window->contentView()->addSubview(button);
    window->setStyleMask(window->styleMask() &
                         ~std::uint32_t(Fx::NSWindowStyleMaskClosable | Fx::NSWindowStyleMaskMiniaturizable |
                                        Fx::NSWindowStyleMaskResizable));
    principal->setModalDialog(window);
    window->center();
    window->makeKeyAndOrderFront(window);
}

void Host::closeMessageWindow() {
    if (!principal)
        return;
    Fx::NSWindow *window = principal->takeModalDialog();
    auto *windows = Fx::apiFor<Fx::FxWindowAPI>(apiManager);
    // Destruction is queued to the main thread, as the opening is in showPendingMessage.
    if (window && windows)
        Fx::dispatchAsyncMain([windows, window] { windows->destroyWindow(window); });
}

} // namespace Vek::Host::FxPlug
