#pragma once

// The frames of a clip around the ones being rendered. A thread of its own decodes ahead
// in order and keeps a sliding window of frames, never the whole clip: frames before the
// lowest one still needed are dropped, and decoding waits while the window is full. Each
// frame is decoded exactly once.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "MediaReader.h"
#include "Picture.h"
#include "PicturePool.h"

namespace Vek::App {

class ClipWindow {
public:
    // Frames [first, last] of the reader's clip (last < 0: to the end) are the range to
    // render; frame `first` is index 0. Up to `margin` frames of the clip on either side of
    // the range are read as well, as neighbours (negative indices before the range), so that
    // a range renders as it does within the whole clip. `capacity` frames are held at most.
    ClipWindow(std::unique_ptr<MediaReader> reader, std::int64_t first, std::int64_t last, std::size_t capacity,
               std::int64_t margin = 0);
    ~ClipWindow();
    ClipWindow(const ClipWindow &) = delete;
    ClipWindow &operator=(const ClipWindow &) = delete;

    // Frame `index` of the clip, waiting for the decoder; null when the clip has no such
    // frame (before its start or after its end) or it lies further outside the range than
    // the margin. Rethrows a decoding failure for the frames
    // from the failure on; those decoded before it are still answered.
    std::shared_ptr<const Picture> frame(std::int64_t index);
    // Whether frame `index` exists within the range, waiting only as long as that takes to know.
    // A frame the reader had to pass over (a hole of an image sequence) exists, and frame()
    // answers the nearest frame before it (after it at the start of the clip) in its place.
    bool exists(std::int64_t index);
    // Whether an existing frame is one the reader passed over. Call after exists().
    bool passedOver(std::int64_t index) const;
    // Frames below `index` are not asked for any more.
    void releaseBelow(std::int64_t index);
    // Stops decoding; pending and later calls answer null.
    void stop();
    // Stops decoding and waits until the decoder has let go of the reader, whose answers
    // (its count of frames, its holes) may then be read.
    void finish();

    // How many frames the decoder has produced so far, neighbours outside the range included.
    std::int64_t decodedCount() const;
    // Damaged packets or frames the decoder skipped so far.
    std::int64_t damaged() const;
    const MediaReader &reader() const { return *reader_; }
    // Audio packets the decoder has read so far.
    std::vector<AudioPacket> takeAudio();

private:
    void decodeLoop();

    std::unique_ptr<MediaReader> reader_;
    const std::int64_t first_;
    const std::int64_t last_;
    const std::size_t capacity_;
    const std::int64_t margin_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::int64_t, std::shared_ptr<const Picture>> frames_;
    std::set<std::int64_t> passedOver_; // frames the reader passed over, held by a stand-in
    std::vector<AudioPacket> audio_;
    std::int64_t low_ = 0;     // frames below this are no longer wanted
    std::int64_t decoded_ = 0; // the next index to come
    std::int64_t count_ = 0;   // frames decoded
    std::int64_t damaged_ = 0;
    PicturePool pool_;
    bool ended_ = false;
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
};

} // namespace Vek::App
