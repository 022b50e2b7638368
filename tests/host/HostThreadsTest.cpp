/*
 * Checks how the plug-in spreads work over the host's threads, how it reports progress and learns
 * of a cancel, and how it shows messages in a window. A test builds a Bound, which pairs a plug-in
 * with a recording host, changes the host through its fields, calls the plug-in and reads back
 * what the host recorded. Thread tests pass a Work through runWork, which notes the bands that ran
 * and then runs the test's own body. Window work is queued for the main loop, so its effects show
 * only after runUntilIdle().
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <new>
#include <stdexcept>
#include <thread>

#include "core/Exception.h"
#include "graph/HostProgress.h"
#include "host/HostFixtures.h"

using namespace Vek::Test;

namespace {

// One Work is shared by all threads of a fan-out through the untyped data pointer, hence the
// atomics. The tests keep it on the stack, so it must outlive every thread that uses it.
struct Work {
    std::barrier<> *meet = nullptr; // every thread arrives before any goes on
    std::function<void(int)> body;
    // One bit for each thread index: four threads leave 1 | 2 | 4 | 8 = 0xF. An index that ran
    // twice would not show, and indexes must stay below the width of unsigned.
    std::atomic<unsigned> seen{0};
    std::atomic<int> count{-1};
};

void runWork(int index, int count, std::uintptr_t context, void *data) {
    auto *w = static_cast<Work *>(data);
    EXPECT_EQ(context, std::uintptr_t(index)); // the band context is the thread number
    // Count and bit are stored before the barrier and the body, so a band whose body throws is
    // still recorded.
    w->count = count;
    w->seen |= 1u << index;
    if (w->meet)
        w->meet->arrive_and_wait();
    if (w->body)
        w->body(index);
}

} // namespace

TEST(HostThreads, ThreadCountsComeFromTheCallTheOverrideOrTheHost) {
    Bound b;
    b.host.cores = 4;
    // A nonzero argument wins over the override, and a nonzero override wins over the host's
    // cores: {5, 3} runs 5 threads although the override says 3 and the host has 4 cores.
    struct Case {
        int threads;
        int override;
        int expected;
    } cases[] = {{0, 0, 4}, {0, 3, 3}, {5, 3, 5}, {2, 0, 2}};
    for (const Case &c : cases) {
        b.plugin.setThreadCount(c.override);
        // With fewer threads than expected the barrier never opens, so such an error shows as a
        // hang and not as a failed check.
        std::barrier<> meet(c.expected); // only passes when all threads run at once
        Work w;
        w.meet = &meet;
        b.plugin.runOnThreads(runWork, &w, c.threads);
        // For 3 threads this is 8 - 1 = 7, bits 0 to 2, so the indexes must run from 0 without a
        // gap.
        EXPECT_EQ(w.seen.load(), (1u << c.expected) - 1) << c.threads << " " << c.override;
        EXPECT_EQ(w.count.load(), c.expected);
        EXPECT_EQ(b.host.lastThreadCount.load(), std::uint32_t(c.expected));
    }
    // Zero means no override, so the count falls back to the host's cores.
    b.plugin.setThreadCount(0);
    EXPECT_EQ(b.plugin.threadCount(), 4);
    EXPECT_EQ(b.plugin.coreCount(), 4);
}

TEST(HostThreads, WithoutHostThreadsTheWorkRunsOnTheCaller) {
    // No resources API, zero cores, and a host that answers NO without running anything:
    // each time the whole work is done on the calling thread.
    for (int variant = 0; variant < 3; ++variant) {
        // A new host for each variant keeps one variant's restriction out of the next.
        Bound b;
        if (variant == 0)
            b.host.withhold("FxHostResourcesAPI");
        if (variant == 1)
            b.host.cores = 0;
        if (variant == 2)
            b.host.failSelector("performSelector:");
        b.rebind();
        Work w;
        const auto caller = std::this_thread::get_id();
        std::thread::id ranOn;
        // With four bands ranOn keeps the thread of the last call only. It needs no lock as long
        // as the bands run one after another on the caller.
        w.body = [&](int) { ranOn = std::this_thread::get_id(); };
        b.plugin.runOnThreads(runWork, &w, 0);
        // A host that refused the fan-out leaves all four bands to the caller.
        EXPECT_EQ(w.seen.load(), variant == 2 ? 0xFu : 1u) << variant;
        EXPECT_EQ(w.count.load(), variant == 2 ? 4 : 1) << variant;
        EXPECT_EQ(ranOn, caller) << variant;
    }
}

TEST(HostThreads, WorkerFailuresComeBackAsTheirOwnKinds) {
    struct Case {
        const char *name;
        std::function<void()> raise;
        std::function<void()> expect; // rethrows what runOnThreads threw into a check
    };
    Bound b;
    b.host.cores = 4;
    // Lets one band of four throw and passes on whatever runOnThreads throws. Work is destroyed as
    // that exception leaves the lambda, so the other bands must have finished by then.
    auto failOn2 = [&](std::function<void()> raise) {
        Work w;
        w.body = [&](int i) {
            if (i == 2)
                raise();
        };
        b.plugin.runOnThreads(runWork, &w, 0);
    };
    // The error number survives the way back from the thread, while the message now begins with
    // the thread code's own prefix. rfind with position 0 tests for that beginning only.
    try {
        failOn2([] { throw Vek::SysException("reading", 12); });
        ADD_FAILURE() << "no exception";
    } catch (const Vek::SysException &e) {
        EXPECT_EQ(e.error(), 12);
        EXPECT_EQ(std::string(e.what()).rfind("Vek::Host::FxPlug::Thread::thread: ", 0), 0u) << e.what();
    }
    // The texts given to the plain exception are replaced by one fixed message. The system error
    // handler comes first so that a wrong kind is reported and not taken for the expected one.
    try {
        failOn2([] { throw Vek::Exception("where", "what"); });
        ADD_FAILURE() << "no exception";
    } catch (const Vek::SysException &) {
        ADD_FAILURE() << "a plain exception came back as a system error";
    } catch (const Vek::Exception &e) {
        EXPECT_STREQ(e.what(), "Vek::Host::FxPlug::Thread::thread: An unknown error occurred in a thread.");
    }
    EXPECT_THROW(failOn2([] { throw std::bad_alloc(); }), std::bad_alloc);
    EXPECT_THROW(failOn2([] { throw Vek::Interrupted(); }), Vek::Interrupted);
    // An int belongs to none of the known kinds, so it comes back as the general exception.
    EXPECT_THROW(failOn2([] { throw 7; }), Vek::Exception);
    // Nothing of the failures reached the host's threads: a later fan-out runs normally.
    Work w;
    b.plugin.runOnThreads(runWork, &w, 0);
    EXPECT_EQ(w.seen.load(), 0xFu);
}

TEST(HostThreads, SeveralFailingThreadsGiveExactlyOneErrorWithItsOwnCode) {
    Bound b;
    b.host.cores = 8;
    for (int round = 0; round < 20; ++round) {
        // The size must equal the number of bands, here the host's 8 cores, or the threads would
        // wait forever.
        std::barrier<> meet(8);
        Work w;
        w.meet = &meet; // all fail at the same moment
        // Indexes 0 to 7 give the codes 100 to 107, so a code names the thread it came from.
        w.body = [](int i) { throw Vek::SysException("x", 100 + i); };
        try {
            b.plugin.runOnThreads(runWork, &w, 0);
            FAIL() << "no exception";
        } catch (const Vek::SysException &e) {
            // The code is one of the failures', never a mix of two records.
            EXPECT_GE(e.error(), 100);
            EXPECT_LT(e.error(), 108);
        }
    }
}

TEST(HostProgress, PercentagesFollowTheProgressLevels) {
    // With a level active, the parts before index count in full and the running part adds its
    // share: index 1 of 4, half done, is (1 + 0.5) / 4 = 37.5 percent. At index 4 of 4 the result
    // stays at 100 although done is only half of total, and a total of 0 gives 0 without a
    // division.
    struct Case {
        std::uint64_t index, count, scale;
        std::int64_t done, total;
        float percent;
    } cases[] = {
        {0, 0, 0, 50, 100, 50.0f},  // no level active
        {1, 4, 1, 50, 100, 37.5f},  // 1500 of 4000
        {4, 4, 1, 50, 100, 100.0f}, // the level is complete
        {0, 0, 0, 0, 0, 0.0f},      // nothing to do
        {2, 4, 0, 99, 100, 50.0f},  // scale 0: only the part counts
    };
    for (const Case &c : cases) {
        Bound b;
        b.plugin.progressRanges.level[0] = {c.index, c.count, c.scale, 0};
        b.plugin.progress(0, c.done, c.total);
        ASSERT_EQ(b.host.progressReports().size(), 1u);
        EXPECT_FLOAT_EQ(b.host.progressReports()[0], c.percent) << c.index << "/" << c.count;
    }
    // Two levels nest: level 0 inside part 1 of 2 of level 1.
    Bound b;
    // Level 0 alone gives 37.5 percent, as in the table. Level 1 takes that as the progress of its
    // own second half, so the result must lie between 50 and 100.
    b.plugin.progressRanges.level[0] = {1, 4, 1, 0};
    b.plugin.progressRanges.level[1] = {1, 2, 1, 0};
    b.plugin.progress(0, 50, 100);
    EXPECT_FLOAT_EQ(b.host.progressReports().at(0), 68.75f); // (1000 + 1500 / 4000 * 1000) / 2000
}

TEST(HostProgress, OnlyTheReportingThreadTalksToTheHost) {
    Bound b;
    // The first argument is the thread's context. Only context 0 reports or asks about a cancel,
    // so context 3 must leave no trace at the host.
    b.plugin.progress(3, 1, 2);
    b.plugin.checkCancelled(3);
    EXPECT_TRUE(b.host.progressReports().empty());
    EXPECT_EQ(b.host.cancelQueries.load(), 0);
    // The test for an empty list comes first because back() needs at least one element.
    EXPECT_TRUE(b.host.protocolRequests().empty() ||
                b.host.protocolRequests().back() != "apiForProtocol: FxProgressAPI");
    b.plugin.checkCancelled(0);
    EXPECT_EQ(b.host.cancelQueries.load(), 1);
}

TEST(HostProgress, ACancelStopsEveryLaterCheckOnEveryThread) {
    Bound b;
    // The first report passes; the second one meets the cancel, and progress itself throws.
    b.host.cancelAtReport = 2;
    b.plugin.progress(0, 1, 10);
    EXPECT_THROW(b.plugin.progress(0, 2, 10), Vek::Interrupted);
    // From now on every check throws, whatever the context, without asking the host.
    const auto before = b.host.calls().size();
    EXPECT_THROW(b.plugin.checkCancelled(5), Vek::Interrupted);
    EXPECT_THROW(b.plugin.progress(7, 1, 2), Vek::Interrupted);
    EXPECT_EQ(b.host.calls().size(), before);

    Bound c;
    c.host.cancelled = true;
    // Order matters here: context 1 does not ask the host, so it cannot know of the cancel until
    // context 0 has asked. After the next line it would throw too.
    EXPECT_NO_THROW(c.plugin.checkCancelled(1));
    EXPECT_THROW(c.plugin.checkCancelled(0), Vek::Interrupted);

    Bound d;
    d.host.withhold("FxProgressAPI");
    d.rebind();
    d.host.cancelled = true;
    EXPECT_NO_THROW(d.plugin.checkCancelled(0)); // no progress API: no cancel
    EXPECT_NO_THROW(d.plugin.progress(0, 1, 2));
}

TEST(HostProgress, ACancelInABandEndsTheFanOutAfterEveryThreadReturned) {
    Bound b;
    b.host.cores = 4;
    b.host.cancelAtReport = 1;
    std::atomic<int> returned{0};
    Work w;
    w.body = [&](int i) {
        // The destructor counts a band's end whether the loop runs out or an exception unwinds it.
        struct Count {
            std::atomic<int> &n;
            ~Count() { ++n; }
        } count{returned};
        // Band 0 meets the cancel at its first report. The others notice it at a later call or
        // finish their 100 steps first; both count as returned.
        for (int k = 0; k < 100; ++k) {
            b.plugin.progress(std::uintptr_t(i), k, 100);
            std::this_thread::yield();
        }
    };
    EXPECT_THROW(b.plugin.runOnThreads(runWork, &w, 0), Vek::Interrupted);
    // A lower count would mean that runOnThreads threw while threads were still using w and
    // returned on this stack.
    EXPECT_EQ(returned.load(), 4);
}

TEST(HostMessages, MessagesOfOneRenderShareOneWindowSizedToTheText) {
    Bound b;
    b.plugin.appendMessage(std::string(25, 'a')); // 200 points wide
    b.plugin.appendMessage("second line");
    b.plugin.showPendingMessage();
    // The text is taken over at once, before the window exists, so later messages start from an
    // empty string.
    EXPECT_TRUE(b.plugin.message.empty());
    EXPECT_TRUE(b.host.windows().empty()); // shown later, by the main thread
    Fx::MainLoop::main().runUntilIdle();
    ASSERT_EQ(b.host.windows().size(), 1u);
    Fx::NSWindow *w = b.host.windows()[0];
    EXPECT_EQ(b.principal.getModalDialog(), w);
    // The 200 points of the longest line plus 48 give 248; the height is 16 for each of the two
    // lines plus 56.
    EXPECT_DOUBLE_EQ(w->contentRect().width, 248);
    EXPECT_DOUBLE_EQ(w->contentRect().height, 2 * 16 + 56);
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->styleMask() & 0xE, 0u);
    auto *field = dynamic_cast<Fx::NSTextField *>(w->contentView()->subviews().at(0).get());
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->stringValue(), std::string(25, 'a') + "\nsecond line");
    auto *ok = dynamic_cast<Fx::NSButton *>(w->contentView()->subviews().at(1).get());
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->title(), "OK");
    EXPECT_EQ(ok->action(), Fx::sel("stopModalDialog:"));
    // The button is placed from the right edge, at 133 here, and so moves with the window's width.
    EXPECT_DOUBLE_EQ(ok->frame().x, 248 - 115);

    // A message while the window is open only brings it to the front.
    const int fronts = w->orderFrontCount();
    b.plugin.appendMessage("third");
    b.plugin.showPendingMessage();
    Fx::MainLoop::main().runUntilIdle();
    EXPECT_EQ(b.host.windowsCreated.load(), 1);
    EXPECT_EQ(w->orderFrontCount(), fronts + 1);

    // The OK button closes it.
    b.principal.closer = [&] { b.plugin.closeMessageWindow(); };
    ok->performClick();
    // The dialog pointer is cleared at once, but the window goes only when the main loop runs.
    // After that w, field and ok must not be used.
    EXPECT_EQ(b.principal.getModalDialog(), nullptr);
    Fx::MainLoop::main().runUntilIdle();
    EXPECT_TRUE(b.host.windows().empty());
    // Closing again, from any thread, destroys nothing twice.
    std::thread([&] { b.plugin.closeMessageWindow(); }).join();
    Fx::MainLoop::main().runUntilIdle();
    EXPECT_EQ(b.host.windowsDestroyed.load(), 1);
}

TEST(HostMessages, LongTextsAreCappedAndNoMessageShowsNoWindow) {
    Bound b;
    b.plugin.showPendingMessage();
    // Without text nothing is even queued, so the loop has run zero tasks.
    EXPECT_EQ(Fx::MainLoop::main().runUntilIdle(), 0u);
    b.plugin.appendMessage(std::string(62, 'x') + "xxxx"); // 528 points
    b.plugin.showPendingMessage();
    Fx::MainLoop::main().runUntilIdle();
    ASSERT_EQ(b.host.windows().size(), 1u);
    // Uncapped, the 528 points plus the 48 of margin would make 576.
    EXPECT_DOUBLE_EQ(b.host.windows()[0]->contentRect().width, 446);
    b.plugin.closeMessageWindow();
    Fx::MainLoop::main().runUntilIdle();
}
