/*
 * Checks the host-side runtime that plug-ins run against, and the recording host the tests use in
 * place of a real one. Selectors, the main loop, logging, thread fan-out and bitmaps are exercised
 * directly; the recording manager is reached through apiFor, as a plug-in would reach a host. The
 * main loop and the log sink outlive a single test, so a test that queues blocks or sets a sink
 * must drain or reset it before its captured locals go away.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <stdexcept>
#include <thread>

#include "fxplug/APIs.h"
#include "fxplug/PlugIn.h"
#include "fxplug/Runtime.h"
#include "fxplug/Threads.h"
#include "testing/RecordingAPIManager.h"

using namespace Fx;

TEST(FxRuntime, SelectorsAreInternedByText) {
    const std::string a = "doAbout:";
    const Selector s1 = sel(a);
    // Joined at run time, so the text sits in other storage than a; equality must come from the
    // characters.
    const Selector s2 = sel(std::string("do") + "About:");
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(s1.name(), s2.name()); // the same pointer
    EXPECT_NE(s1, sel("doAbout"));
    EXPECT_FALSE(Selector());
}

TEST(FxRuntime, MainLoopRunsPostedBlocksInOrderAndNestsModalRuns) {
    MainLoop &loop = MainLoop::main();
    ASSERT_TRUE(isMainThread());
    std::vector<int> order;
    bool closed = false;
    loop.post([&] {
        order.push_back(1);
        // A modal run inside a block: it runs later blocks until its condition holds.
        loop.post([&] { order.push_back(2); });
        loop.post([&] {
            order.push_back(3);
            closed = true;
        });
        // By now the queue holds 5, 2, 3. The nested run takes them in that order and stops once 3
        // sets closed, so 4 is recorded last.
        loop.runModal([&] { return closed; });
        order.push_back(4);
    });
    loop.post([&] { order.push_back(5); });
    loop.runUntilIdle();
    // The modal run took the blocks queued before and inside it in queue order.
    EXPECT_EQ(order, (std::vector<int>{1, 5, 2, 3, 4}));
    EXPECT_EQ(loop.pending(), 0u);
}

TEST(FxRuntime, BlocksPostedFromWorkersRunOnTheMainThread) {
    std::atomic<bool> ranOnMain{false};
    bool workerSawMain = true;
    std::thread t([&] {
        workerSawMain = isMainThread();
        dispatchAsyncMain([&] { ranOnMain = isMainThread(); });
    });
    // Joining first guarantees that the block is queued and makes the plain bool workerSawMain
    // readable here. The count of 1 below also relies on earlier tests leaving the queue empty.
    t.join();
    EXPECT_FALSE(workerSawMain);
    EXPECT_EQ(MainLoop::main().runUntilIdle(), 1u);
    EXPECT_TRUE(ranOnMain);
    // The expectation sits inside the thread because an exception leaving a thread function would
    // terminate the process.
    std::thread u([] { EXPECT_THROW(MainLoop::main().runUntilIdle(), std::logic_error); });
    u.join();
}

TEST(FxRuntime, LogCaptureTakesLinesAndRestoresTheSink) {
    std::vector<std::string> outer;
    setLogSink([&](const std::string &l) { outer.push_back(l); });
    {
        LogCapture capture;
        NSLog("Quellix: %s", "Out of memory!");
        // The percent sign arrives as an argument, so it must come out as text and not be parsed
        // as a format.
        NSLog("%s", "100% done");
        EXPECT_EQ(capture.lines(), (std::vector<std::string>{"Quellix: Out of memory!", "100% done"}));
    }
    // The capture has ended, so this line reaches the outer sink; finding only "7" there shows
    // that captured lines were not passed on.
    NSLog("%d", 7);
    setLogSink(nullptr);
    EXPECT_EQ(outer, (std::vector<std::string>{"7"}));
}

namespace {
// Meets its siblings at a barrier, so the test only ends when n threads really run at once.
class Meeter final : public NSObject {
public:
    // n must equal the number of threads started: with fewer, the barrier would never open.
    explicit Meeter(int n) : barrier(n) {}
    void performSelector(Selector s, NSObject *argument) override {
        if (s != sel("onThread:"))
            return NSObject::performSelector(s, argument);
        auto *d = dynamic_cast<NSDictionary *>(argument);
        auto *number = dynamic_cast<NSNumber *>(d->objectForKey("FxThreadNumber"));
        auto *data = dynamic_cast<NSData *>(d->objectForKey("FxThreadObject"));
        // One bit per thread number: 0 to 4 give binary 11111, 0x1F. A repeated number would leave
        // a bit unset.
        seen |= 1u << number->unsignedIntValue();
        if (data && data->length() == 8)
            ++withData;
        barrier.arrive_and_wait();
    }
    std::barrier<> barrier;
    std::atomic<unsigned> seen{0};
    std::atomic<int> withData{0};
};
} // namespace

TEST(FxRuntime, PerformSelectorOnThreadsRunsEveryThreadAtOnce) {
    Meeter target(5);
    std::uint64_t word = 42;
    // The counters are read right after this call, so it may return only when every thread has
    // finished with target.
    performSelectorOnThreads(sel("onThread:"), &target, NSData::dataWithBytes(&word, 8), 5);
    EXPECT_EQ(target.seen.load(), 0x1Fu);
    EXPECT_EQ(target.withData.load(), 5);
    // An unknown selector is refused, as a runtime refuses an unrecognised message.
    EXPECT_THROW(target.NSObject::performSelector(sel("nothing:"), nullptr), std::invalid_argument);
}

TEST(FxRuntime, BitmapsWithStorageAreZeroedAndGuardTheirSize) {
    FxImageInfo info{3, 2, 16, 4, 1, 0, 0, true, 1.0};
    // A packed row takes 3 * 4 * 2 = 24 bytes; the 64 asked for adds padding, and two such rows
    // make the 128 bytes checked below.
    auto b = FxBitmap::withStorage(info, 64);
    EXPECT_EQ(b->rowBytes(), 64u);
    EXPECT_EQ(b->bytes(), 2u);
    EXPECT_EQ(b->imageType(), kFxImageType_Bitmap);
    EXPECT_TRUE(b->respondsToSelector(sel("rowBytes")));
    for (int i = 0; i < 128; ++i)
        ASSERT_EQ(b->dataPtr()[i], 0);
    // 8 bytes cannot hold a 24-byte row.
    EXPECT_THROW(FxBitmap::withStorage(info, 8), std::length_error);
    // About 2^32 rows of 2^36 bytes need 2^68, which overflows a 64-bit size.
    FxImageInfo huge{0xFFFFFFFFu, 0xFFFFFFFFu, 32, 4, 1, 0, 0, true, 1.0};
    EXPECT_THROW(FxBitmap::withStorage(huge), std::length_error);
}

TEST(FxRuntime, PlugInLibraryRefusesWhatItCannotLoad) {
    EXPECT_THROW(PlugInLibrary("/nonexistent/plugin.so"), std::runtime_error);
}

TEST(FxRecordingManager, WithholdsProtocolsFailsSelectorsAndLogsCalls) {
    Testing::RecordingAPIManager host;
    EXPECT_NE(apiFor<FxParameterCreationAPI_v4>(&host), nullptr);
    host.withhold("FxParameterCreationAPI_v4");
    EXPECT_EQ(apiFor<FxParameterCreationAPI_v4>(&host), nullptr);
    auto *v2 = apiFor<FxParameterCreationAPI_v2>(&host);
    ASSERT_NE(v2, nullptr);
    EXPECT_TRUE(v2->addPopupMenuWithName("Render", 18, 0, {"A", "B"}, 0));
    host.failSelector("addToggleButton");
    EXPECT_FALSE(v2->addToggleButtonWithName("Use GPU", 19, true, 1));
    // The refused call is logged too, while creationOrder lists only parameter 18, which was
    // really created.
    EXPECT_EQ(host.calls(),
              (std::vector<std::string>{
                  "addPopupMenuWithName:parmId:defaultValue:menuEntries:parmFlags: \"Render\" 18 0 [\"A\", \"B\"] 0",
                  "addToggleButtonWithName:parmId:defaultValue:parmFlags: \"Use GPU\" 19 YES 1"}));
    EXPECT_EQ(host.creationOrder(), std::vector<std::uint32_t>{18});

    auto *get = apiFor<FxParameterRetrievalAPI>(&host);
    // Starts at -1 so that reading 0, the menu's default, proves the value was written.
    std::int32_t v = -1;
    EXPECT_TRUE(get->getIntValue(&v, 18, 0));
    EXPECT_EQ(v, 0);
    EXPECT_FALSE(get->getIntValue(&v, 99, 0)); // no such parameter

    auto *res = apiFor<FxHostResourcesAPI>(&host);
    void *block = res->allocateMemory(100, false, 0, nullptr);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(host.outstandingBlocks(), 1u);
    EXPECT_TRUE(res->freeMemory(block, nullptr));
    std::shared_ptr<NSError> error;
    // An address the host never handed out must be refused with an error.
    int local = 0;
    EXPECT_FALSE(res->freeMemory(&local, &error));
    EXPECT_NE(error, nullptr);
    // Fails just the next allocation; the one after it succeeds.
    host.failAllocations = 1;
    EXPECT_EQ(res->allocateMemory(10, false, 0, nullptr), nullptr);
    void *again = res->allocateMemory(10, false, 0, nullptr);
    EXPECT_NE(again, nullptr);
    res->freeMemory(again, nullptr);

    EXPECT_NE(FxHostCapabilities::initWithAPIManager(&host), nullptr);
    host.withhold("FxHostCapabilitiesFactory");
    EXPECT_EQ(FxHostCapabilities::initWithAPIManager(&host), nullptr);
}

TEST(FxRecordingManager, ProgressCancelsAtTheProgrammedReport) {
    Testing::RecordingAPIManager host;
    // Reports count from 1: the first goes through, the second answers true for cancelled, and
    // both are still recorded.
    host.cancelAtReport = 2;
    auto *p = apiFor<FxProgressAPI>(&host);
    EXPECT_FALSE(p->updateProgress(10));
    EXPECT_TRUE(p->updateProgress(20));
    EXPECT_TRUE(p->userHasCancelled());
    EXPECT_EQ(host.progressReports(), (std::vector<float>{10, 20}));
}
