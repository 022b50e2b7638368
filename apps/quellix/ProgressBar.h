#pragma once

// The render's progress on stderr: frames done of all, frames per second and the time
// left. Redrawn in place on a terminal, at most a few times a second; elsewhere only the
// closing line is written.

#include <chrono>
#include <cstdint>
#include <mutex>

namespace Vek::App {

class ProgressBar {
public:
    explicit ProgressBar(std::int64_t total, bool enabled = true);
    // One more frame finished.
    void frameDone();
    // The closing line.
    void finish();

private:
    void draw(bool last);

    std::mutex mutex_;
    std::int64_t total_;
    std::int64_t done_ = 0;
    bool terminal_;
    bool enabled_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
};

} // namespace Vek::App
