/*
 * Lends pictures as shared pointers whose deleter puts them back on a mutex-guarded shelf, where
 * take looks first. The deleter holds the shelf weakly, so a picture still out when the pool is
 * destroyed is simply freed.
 */
#include "PicturePool.h"

namespace Vek::App {

PicturePool::PicturePool(std::size_t keep) : shelf_(std::make_shared<Shelf>()) {
    shelf_->keep = keep;
}

std::shared_ptr<Picture> PicturePool::take() {
    std::unique_ptr<Picture> picture;
    {
        std::lock_guard lock(shelf_->mutex);
        if (!shelf_->pictures.empty()) {
            picture = std::move(shelf_->pictures.back());
            shelf_->pictures.pop_back();
        } else {
            ++shelf_->made;
        }
    }
    // Allocated after the lock is released, so other threads do not wait for it.
    if (!picture)
        picture = std::make_unique<Picture>();
    picture->seconds = -1.0;
    picture->duration = -1.0;
    picture->number = -1;
    std::weak_ptr<Shelf> shelf = shelf_;
    return std::shared_ptr<Picture>(picture.release(), [shelf](Picture *p) { giveBack(shelf, p); });
}

std::size_t PicturePool::kept() const {
    std::lock_guard lock(shelf_->mutex);
    return shelf_->pictures.size();
}

void PicturePool::setKeep(std::size_t keep) {
    std::lock_guard lock(shelf_->mutex);
    shelf_->keep = keep;
    // Without this test, a larger keep would make resize pad the shelf with null pointers.
    if (shelf_->pictures.size() > keep)
        shelf_->pictures.resize(keep);
}

std::size_t PicturePool::made() const {
    std::lock_guard lock(shelf_->mutex);
    return shelf_->made;
}

void PicturePool::giveBack(const std::weak_ptr<Shelf> &shelf, Picture *picture) {
    // Owns the picture at once, so it is freed on return if the shelf is gone or full.
    std::unique_ptr<Picture> owned(picture);
    if (auto s = shelf.lock()) {
        std::lock_guard lock(s->mutex);
        if (s->pictures.size() < s->keep)
            s->pictures.push_back(std::move(owned));
    }
}

} // namespace Vek::App
