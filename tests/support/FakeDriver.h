#pragma once

// A scripted driver table for tests of everything above the drivers. Every slot logs its
// call ("query 1050", "freeProgram", ...), answers are programmable, and any slot may be
// made to throw or to run a hook first. The driver context handle is the FakeDriver itself;
// createContext and queries without a context reach the most recently constructed fake.
// Memory objects and programs it makes are its own records, counted while alive.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "gpu/Driver.h"

namespace Vek::Test {

class FakeDriver {
public:
    FakeDriver();
    ~FakeDriver();
    FakeDriver(const FakeDriver &) = delete;
    FakeDriver &operator=(const FakeDriver &) = delete;

    // The one table of the fake; its slots route to the fake named by the context handle.
    static const Driver &table();
    void *context() { return this; }

    // ---- The call log.
    std::vector<std::string> calls() const;
    // Calls whose log line equals the text or begins with it and a blank.
    std::size_t count(const std::string &call) const;
    // Clears the log and what the calls carried (below).
    void clearCalls();

    // ---- Answers.
    std::map<int, int> queries;                                                      // number -> answer; -1 when absent
    std::function<int(int number, void *arg)> onQuery;                               // when set, answers every query
    std::function<bool(const Vek::IP::PixelFormat &, int access)> onFormatSupported; // default: true
    // When set, builds a program (its answer is the handle; null is a build without a program).
    std::function<void *(const std::string &text, const std::string &options)> onBuild;
    std::function<int(void *program)> onRun; // default: 0
    bool createReturnsNull = false;

    // ---- Failures and hooks. A slot named here throws Vek::Exception("FakeDriver", slot)
    // after logging; the hook runs first in every slot and may block or throw.
    std::set<std::string> throwIn;
    std::function<void(const std::string &slot)> beforeSlot;

    // ---- Records.
    struct Program {
        std::string text, secondText, options;
        std::vector<Vek::IP::KernelArgument> arguments;
        bool variant = false;
    };
    struct Memory : Vek::GPGPU::DriverMemoryHead {};
    std::size_t liveMemory() const;
    std::size_t livePrograms() const;
    // The record behind a program handle the fake made, or null.
    const Program *program(void *handle) const;
    // Destroyed driver contexts so far.
    int destroyedContexts() const;
    // What calls carried, in call order: the source of each createSharedMemory, and the four
    // doubles that each memoryFlag 0 (the corners an image is drawn at) pointed to.
    std::vector<const void *> sharedSources() const;
    std::vector<std::array<double, 4>> quads() const;

    // Used by the table's slots.
    static FakeDriver *of(void *context);
    void enter(const std::string &slot, const std::string &line);
    void *makeMemory(Vek::GPGPU::Host *host, const Vek::IP::Rect &rect, const Vek::IP::PixelFormat &format, int kind);
    void freeMemory(Vek::GPGPU::Host *host, void *memory);
    void *makeProgram(const char *text, const char *secondText, const char *options,
                      const Vek::IP::KernelArgument *arguments, bool variant);
    void freeProgram(void *program);
    void noteDestroyed();
    void noteSharedSource(const void *source);
    void noteQuad(const void *corners);

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::map<void *, std::unique_ptr<Memory>> memory_;
    std::map<void *, std::unique_ptr<Program>> programs_;
    int destroyed_ = 0;
    std::vector<const void *> sharedSources_;
    std::vector<std::array<double, 4>> quads_;
    FakeDriver *previous_;
};

} // namespace Vek::Test
