#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/Exception.h"
#include "core/Progress.h"

namespace Vek::Test {

// Records every (done, total) report; with throwAtCall = k it throws Vek::Interrupted from
// the k-th call (1-based), as the host's sink does once the user has cancelled.
class ProgressRecorder : public Image::Progress {
public:
    explicit ProgressRecorder(int throwAtCall = 0) : throwAtCall_(throwAtCall) {}
    void progress(std::int64_t done, std::int64_t total) override {
        calls.emplace_back(done, total);
        if (throwAtCall_ > 0 && int(calls.size()) == throwAtCall_)
            throw Interrupted();
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;

private:
    int throwAtCall_;
};

} // namespace Vek::Test
