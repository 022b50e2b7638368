#pragma once

// What the GPU layer asks of its host: memory blocks, a parallel loop, thread counts,
// cancel checks and progress. The drivers never talk to the plug-in's host directly; every
// driver operation receives one of these. HostWrap adapts a host bridge to it.

#include <cstdint>
#include <memory>

namespace Vek::GPGPU {

class Host {
public:
    // One parallel band: (host, band index, band count, thread index, user data); the thread
    // index equals the band index.
    using ParallelCallback = void (*)(Host *host, int band, int bands, int thread, void *data);

    Host() = default;
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;
    virtual ~Host();

    virtual void *allocate(std::uint64_t bytes) = 0;
    virtual void *address(void *block);
    virtual void lockBlock(void *block);
    virtual void unlockBlock(void *block);
    virtual void free(void *block) = 0;
    // Runs the callback once per band; the default runs band 0 of 1 on the calling thread.
    virtual void parallelFor(ParallelCallback callback, void *data, int threads);
    virtual int threadCount();
    virtual void setThreadCount(int count);
    virtual int maxThreads();
    // Throws Vek::Interrupted once the host reports a cancel.
    virtual void checkCancelled(void *bandContext);
    virtual void progress(void *bandContext, std::int64_t done, std::int64_t total);
};

// The GPU host over a host bridge T: T has a buffer type (constructed over T*, allocate(size)
// throwing std::bad_alloc, data()), runOnThreads, threadCount, setThreadCount, coreCount,
// checkCancelled and progress. The bridge is not owned.
template <class T> class HostWrap : public Host {
public:
    explicit HostWrap(T *wrapped) : host(wrapped) {}

    void *allocate(std::uint64_t bytes) override {
        auto buffer = std::make_unique<Buffer>(host);
        buffer->allocate(std::size_t(bytes));
        return buffer.release();
    }
    void *address(void *block) override { return block ? static_cast<Buffer *>(block)->data() : nullptr; }
    void free(void *block) override { std::unique_ptr<Buffer>(static_cast<Buffer *>(block)).reset(); }

    void parallelFor(ParallelCallback callback, void *data, int threads) override {
        Trampoline record{this, callback, data};
        host->runOnThreads(&trampoline, &record, threads);
    }
    int threadCount() override { return host->threadCount(); }
    void setThreadCount(int count) override { host->setThreadCount(count); }
    int maxThreads() override { return host->coreCount(); }
    void checkCancelled(void *bandContext) override {
        host->checkCancelled(reinterpret_cast<std::uintptr_t>(bandContext));
    }
    void progress(void *bandContext, std::int64_t done, std::int64_t total) override {
        host->progress(reinterpret_cast<std::uintptr_t>(bandContext), done, total);
    }

    T *host;

private:
    using Buffer = typename T::BufferType;
    struct Trampoline {
        HostWrap *self;
        ParallelCallback callback;
        void *data;
    };
    static void trampoline(int index, int count, std::uintptr_t, void *data) {
        auto *r = static_cast<Trampoline *>(data);
        r->callback(r->self, index, count, index, r->data);
    }
};

} // namespace Vek::GPGPU
