#include "ClipWindow.h"

#include <algorithm>
#include <utility>

#include <pthread.h>

namespace Vek::App {

ClipWindow::ClipWindow(std::unique_ptr<MediaReader> reader, std::int64_t first, std::int64_t last, std::size_t capacity,
                       std::int64_t margin)
    : reader_(std::move(reader)), first_(first < 0 ? 0 : first), last_(last), capacity_(capacity < 1 ? 1 : capacity),
      margin_(margin < 0 ? 0 : margin) {
    // The clip's frames before the range that serve as neighbours come first.
    low_ = decoded_ = -std::min(first_, margin_);
    thread_ = std::thread([this] { decodeLoop(); });
}

ClipWindow::~ClipWindow() {
    finish();
}

void ClipWindow::finish() {
    stop();
    if (thread_.joinable())
        thread_.join();
}

void ClipWindow::stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
}

void ClipWindow::decodeLoop() {
    // The decoder's own threads take the name too, so a profile shows the codec's share.
    pthread_setname_np(pthread_self(), "decode");
    try {
        std::int64_t position = 0; // the position in the file of the next frame to place
        std::shared_ptr<Picture> ahead;
        std::int64_t aheadAt = 0; // the position of `ahead`; the frames before it were passed over
        std::shared_ptr<const Picture> lastGood;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || decoded_ < low_ + std::int64_t(capacity_); });
                if (stopping_)
                    break;
            }
            if (last_ >= 0 && position > last_ + margin_)
                break;
            if (!ahead) {
                auto picture = pool_.take();
                const bool got = reader_->read(*picture);
                auto audio = reader_->takeAudio();
                const std::int64_t damaged = reader_->damaged();
                std::lock_guard lock(mutex_);
                damaged_ = damaged;
                for (auto &a : audio)
                    audio_.push_back(std::move(a));
                if (!got)
                    break;
                ahead = std::move(picture);
                aheadAt = std::max(position, reader_->position());
            }
            // One place of the window per turn, so that a run of frames passed over waits
            // for room as frames do. A frame passed over is stood in for, as its neighbours
            // see it, by the nearest one before it (after it at the start): a host hands its
            // effect a frame for every time within the clip.
            const bool passed = position < aheadAt;
            std::shared_ptr<const Picture> picture;
            if (passed) {
                picture = lastGood ? lastGood : ahead;
            } else {
                picture = std::move(ahead);
                lastGood = picture;
            }
            std::lock_guard lock(mutex_);
            if (position++ < first_ + decoded_)
                continue;
            if (decoded_ >= low_)
                frames_[decoded_] = std::move(picture);
            if (passed)
                passedOver_.insert(decoded_);
            else
                ++count_;
            ++decoded_;
            changed_.notify_all();
        }
    } catch (...) {
        std::lock_guard lock(mutex_);
        failure_ = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

std::shared_ptr<const Picture> ClipWindow::frame(std::int64_t index) {
    if (index < -std::min(first_, margin_) || (last_ >= 0 && index > last_ - first_ + margin_))
        return nullptr;
    std::unique_lock lock(mutex_);
    // A frame beyond the window would wait for ever: the decoder waits for the window to move.
    if (index < low_ || index >= low_ + std::int64_t(capacity_))
        return nullptr;
    changed_.wait(lock, [&] { return stopping_ || ended_ || index < decoded_; });
    if (stopping_)
        return nullptr;
    // Frames decoded before a failure are still good: the renders that use them go on
    // (at the same time as the one that met the failure) and see a whole window.
    if (index < decoded_) {
        auto it = frames_.find(index);
        return it == frames_.end() ? nullptr : it->second;
    }
    if (failure_)
        std::rethrow_exception(failure_);
    return nullptr;
}

bool ClipWindow::exists(std::int64_t index) {
    if (index < 0 || (last_ >= 0 && index > last_ - first_))
        return false;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_ || ended_ || index < decoded_; });
    if (index < decoded_)
        return true;
    if (failure_)
        std::rethrow_exception(failure_);
    return false;
}

bool ClipWindow::passedOver(std::int64_t index) const {
    std::lock_guard lock(mutex_);
    return passedOver_.count(index) != 0;
}

void ClipWindow::releaseBelow(std::int64_t index) {
    std::lock_guard lock(mutex_);
    if (index <= low_)
        return;
    low_ = index;
    frames_.erase(frames_.begin(), frames_.lower_bound(index));
    passedOver_.erase(passedOver_.begin(), passedOver_.lower_bound(index));
    changed_.notify_all();
}

std::int64_t ClipWindow::decodedCount() const {
    std::lock_guard lock(mutex_);
    return count_;
}

std::int64_t ClipWindow::damaged() const {
    std::lock_guard lock(mutex_);
    return damaged_;
}

std::vector<AudioPacket> ClipWindow::takeAudio() {
    std::lock_guard lock(mutex_);
    return std::exchange(audio_, {});
}

} // namespace Vek::App
