/*
 * Checks that the scoped guards around driver calls open and close in pairs, even when the closing
 * call throws. A guard's release and its destructor share one piece of state: whichever comes
 * first makes the driver call, and the later ones do nothing. Failures are swallowed on these
 * paths, while a work scope's explicit end reports its flush failure to the caller. The fake
 * records a call even if it is told to throw there, so its list shows both order and count.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/Exception.h"
#include "gpu/DriverGuards.h"
#include "support/FakeDriver.h"

namespace {

using Vek::Test::FakeDriver;
using Calls = std::vector<std::string>;

// One guard's life inside run, and the exact driver calls it must produce, in order.
struct GuardCase {
    const char *what;
    const char *closingSlot; // made to throw
    std::function<void(FakeDriver &)> run;
    Calls calls;
};

// Each guard opens once, is released twice and then destroyed, with its closing driver
// call throwing: the call happens once and nothing escapes.
TEST(DriverGuards, PairOnceAndReleaseQuietly) {
    const Driver *d = &FakeDriver::table();
    static int token;
    // The guards never look inside the host; they only need one.
    Vek::GPGPU::Host *host = reinterpret_cast<Vek::GPGPU::Host *>(&token);
    const GuardCase cases[] = {
        {"state saver",
         "restoreState",
         [&](FakeDriver &) {
             Vek::GPGPU::DriverStateSaver s(d, reinterpret_cast<Vek::GPGPU::Host *>(&token));
             s.restore();
             s.restore();
         },
         {"saveState", "restoreState"}},
        {"state saver without a host saves nothing",
         "restoreState",
         [&](FakeDriver &) {
             // Without a host nothing was saved, so restore must not reach the driver either.
             Vek::GPGPU::DriverStateSaver s(d, nullptr);
             s.restore();
         },
         {}},
        {"work scope",
         "flush",
         [&](FakeDriver &f) { Vek::GPGPU::DriverWorkScope w(d, host, f.context(), true, true); },
         {"beginUse", "releasePooled", "flush"}},
        {"work scope without make-current or pool",
         "flush",
         [&](FakeDriver &f) { Vek::GPGPU::DriverWorkScope w(d, host, f.context(), false, false); },
         {"flush"}},
        {"memory use",
         "endMemoryUse",
         [&](FakeDriver &f) {
             static int memory;
             Vek::GPGPU::MemoryUseScope m(d, reinterpret_cast<Vek::GPGPU::Host *>(&token), f.context(), &memory);
         },
         {"beginMemoryUse", "endMemoryUse"}},
        {"memory guard",
         "freeMemory",
         [&](FakeDriver &f) {
             static int memory;
             Vek::GPGPU::GpuMemoryGuard g(d, host, f.context());
             // The guard starts empty and takes charge of what is assigned to it. The first
             // release frees the memory, and the second release and the destructor find nothing
             // left to free.
             g.memory = &memory;
             g.release();
             g.release();
         },
         {"freeMemory"}},
        {"context guard",
         "destroyContext",
         [&](FakeDriver &f) {
             Vek::GPGPU::DriverContextGuard g(d, host);
             g.context = f.context();
             g.release();
             // The pointer is cleared even though the driver call threw, which keeps the
             // destructor from destroying the context a second time.
             EXPECT_EQ(g.context, nullptr);
         },
         {"destroyContext"}},
        {"event guard",
         "query",
         [&](FakeDriver &f) {
             static int event;
             Vek::GPGPU::DriverEventGuard g(d, host, f.context());
             g.event = &event;
             g.release();
             EXPECT_EQ(g.event, nullptr);
         },
         {"query 1055"}},
    };
    for (const GuardCase &c : cases) {
        SCOPED_TRACE(c.what);
        FakeDriver f;
        f.throwIn = {c.closingSlot};
        // The guard is destroyed inside run, so this covers its destructor as well. Destructors
        // are noexcept by default: a failure escaping from one would end the whole test program,
        // not just fail this check.
        EXPECT_NO_THROW(c.run(f));
        EXPECT_EQ(f.calls(), c.calls);
    }
}

// The first end throws, yet the scope already counts as closed. A second end and the destructor
// therefore stay silent, and flush is recorded once.
TEST(DriverGuards, WorkScopeEndPassesTheFlushFailureOnce) {
    FakeDriver f;
    f.throwIn = {"flush"};
    {
        static int token;
        Vek::GPGPU::DriverWorkScope w(&FakeDriver::table(), reinterpret_cast<Vek::GPGPU::Host *>(&token), f.context(),
                                      false, true);
        EXPECT_THROW(w.end(), Vek::Exception);
        EXPECT_NO_THROW(w.end());
    }
    EXPECT_EQ(f.calls(), (Calls{"releasePooled", "flush"}));
}

// Traced through: construction saves for A, the reset to A does nothing, the reset to B restores A
// and saves B, and the null reset restores B. The destructor then has nothing to restore, which
// leaves four calls.
TEST(DriverGuards, StateSaverResetRestoresForTheOldPairAndSavesForTheNew) {
    FakeDriver f;
    static int a, b;
    auto *hostA = reinterpret_cast<Vek::GPGPU::Host *>(&a), *hostB = reinterpret_cast<Vek::GPGPU::Host *>(&b);
    {
        Vek::GPGPU::DriverStateSaver s(&FakeDriver::table(), hostA);
        s.reset(&FakeDriver::table(), hostA); // same pair: nothing
        s.reset(&FakeDriver::table(), hostB);
        s.reset(nullptr, nullptr);
    }
    EXPECT_EQ(f.calls(), (Calls{"saveState", "restoreState", "saveState", "restoreState"}));
}

TEST(DriverGuards, RunDriverProgramPassesEverythingThrough) {
    FakeDriver f;
    // The result depends on the program pointer, so 7 proves both that the pointer arrived and
    // that the driver's return value came back; a lost pointer would give -7.
    f.onRun = [](void *program) { return program ? 7 : -7; };
    static int program;
    Vek::IP::Rect out{0, 0, 4, 4};
    void *inputs[2] = {nullptr, nullptr};
    EXPECT_EQ(Vek::GPGPU::runDriverProgram(&FakeDriver::table(), nullptr, f.context(), &program, out, nullptr, inputs,
                                           2, nullptr, nullptr),
              7);
    // The number recorded is the input count passed above; the inputs themselves may be null here.
    EXPECT_EQ(f.calls(), (Calls{"runProgram 2"}));
}

} // namespace
