#pragma once

// Helpers for the benchmarks that render whole deflicker frames through the test host: the
// neighbours a host hands over, and the process's CPU time beside the wall time.

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "graph/HostFrameList.h"
#include "support/TestHost.h"

namespace Vek::Bench {

// The offsets of a frame's neighbours within a radius, the frame itself left out.
inline std::vector<long> neighbourOffsets(int radius) {
    std::vector<long> offsets;
    for (long i = -radius; i <= radius; ++i)
        if (i != 0)
            offsets.push_back(i);
    return offsets;
}

// The frames of a clip as a host hands them over: a fetch gives the effect a view of the
// frame's image (no copy), a time outside the clip an image-less layer. `Frame` is the
// clip's pointer type.
template <class Frame> class ViewClip final : public Vek::IP::HostFrameList {
public:
    ViewClip(Vek::Test::TestHostBridge &bridge, const std::vector<Frame> &frames, std::size_t current,
             std::vector<long> offsets)
        : bridge_(&bridge), clip_(&frames), current_(current), offsets_(std::move(offsets)) {
        fetched_.resize(offsets_.size());
    }

    std::size_t size() const override { return offsets_.size(); }
    const Vek::IP::HostLayerBase *frame(std::size_t p) const override { return fetched_.at(p).get(); }
    void fetch(std::size_t p) override {
        if (fetched_.at(p))
            return;
        auto layer = std::make_unique<Vek::Test::TestHostLayer>(bridge_);
        const long t = long(current_) + offsets_[p];
        if (t >= 0 && t < long(clip_->size())) {
            const Vek::Test::TestHostLayer &src = *(*clip_)[std::size_t(t)];
            layer->viewOf(src, src.dataRect);
        }
        fetched_[p] = std::move(layer);
    }
    void release(std::size_t p) override { fetched_.at(p).reset(); }

private:
    Vek::Test::TestHostBridge *bridge_;
    const std::vector<Frame> *clip_;
    std::size_t current_;
    std::vector<long> offsets_;
    std::vector<std::unique_ptr<Vek::Test::TestHostLayer>> fetched_;
};

// The CPU time of every thread of the process so far, in milliseconds.
inline double processCpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-3;
}

// Reports the process's CPU time per iteration of the timed loop it spans.
class ProcessCpu {
public:
    explicit ProcessCpu(benchmark::State &state) : state_(state), start_(processCpuMs()) {}
    ~ProcessCpu() {
        if (state_.iterations() > 0)
            state_.counters["cpu_ms"] = (processCpuMs() - start_) / double(state_.iterations());
    }

private:
    benchmark::State &state_;
    double start_;
};

} // namespace Vek::Bench
