#pragma once

// Pictures whose memory goes round again. A clip render decodes and renders one frame after
// another at the same size; a fresh picture each time is fresh pages, which the system maps
// and clears on first touch and the picture then clears once more, at a cost comparable to
// a whole stage of the effect. A picture taken from the pool comes back to it when its last
// owner lets go, and the next one taken has those pages already in place.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "Picture.h"

namespace Vek::App {

class PicturePool {
public:
    // Keeps up to `keep` pictures that came back; those beyond are freed.
    explicit PicturePool(std::size_t keep = 8);

    // A picture whose contents are whatever a previous owner left: the caller sizes it with
    // Picture::reshape and writes every pixel. It may outlive the pool.
    std::shared_ptr<Picture> take();

    // Pictures kept for the next takes.
    std::size_t kept() const;
    // Keeps up to `keep` from now on, for an owner that learns only later how many of its
    // pictures are out at once: with fewer, the surplus goes back to the system every time.
    void setKeep(std::size_t keep);
    // Pictures made anew so far, rather than taken from those that came back.
    std::size_t made() const;

private:
    struct Shelf {
        std::mutex mutex;
        std::vector<std::unique_ptr<Picture>> pictures;
        std::size_t keep = 0;
        std::size_t made = 0;
    };
    static void giveBack(const std::weak_ptr<Shelf> &shelf, Picture *picture);

    std::shared_ptr<Shelf> shelf_;
};

} // namespace Vek::App
