/*
 * Counts finished frames and works out speed and time left from the average since construction.
 * frameDone and finish take the mutex, and draw relies on its caller holding it.
 */
#include "ProgressBar.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace Vek::App {

ProgressBar::ProgressBar(std::int64_t total, bool enabled)
    : total_(total), terminal_(::isatty(STDERR_FILENO) != 0), enabled_(enabled),
      start_(std::chrono::steady_clock::now()), lastDraw_(start_) {}

void ProgressBar::frameDone() {
    std::lock_guard lock(mutex_);
    ++done_;
    // A total that proves too low, such as the 0 passed for a clip of unknown length, grows with
    // the count, which keeps the bar within its width.
    if (done_ > total_)
        total_ = done_;
    const auto now = std::chrono::steady_clock::now();
    if (terminal_ && now - lastDraw_ > std::chrono::milliseconds(150)) {
        lastDraw_ = now;
        draw(false);
    }
}

void ProgressBar::finish() {
    std::lock_guard lock(mutex_);
    draw(true);
}

void ProgressBar::draw(bool last) {
    if (!enabled_)
        return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double fps = seconds > 0 ? double(done_) / seconds : 0.0;
    const int width = 30;
    // Rounds down: 15 of 60 frames fill 7 of the 30 places.
    const int filled = total_ > 0 ? int(double(done_) / double(total_) * width) : 0;
    std::string bar(std::size_t(filled), '#');
    bar.resize(width, '.');
    char left[32] = "--:--";
    if (fps > 0 && total_ >= done_) {
        // The added half rounds to the nearest second: 100 frames left at 8 fps are 12.5 s, shown
        // as 0:13.
        const long s = long(double(total_ - done_) / fps + 0.5);
        std::snprintf(left, sizeof left, "%ld:%02ld", s / 60, s % 60);
    }
    if (last)
        std::fprintf(stderr, "%s[%s] %lld/%lld frames, %.2f fps, %.1f s\n", terminal_ ? "\r" : "", bar.c_str(),
                     (long long)done_, (long long)total_, fps, seconds);
    else
        std::fprintf(stderr, "\r[%s] %lld/%lld frames, %.2f fps, %s left ", bar.c_str(), (long long)done_,
                     (long long)total_, fps, left);
    std::fflush(stderr);
}

} // namespace Vek::App
