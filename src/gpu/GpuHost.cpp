/*
 * Supplies defaults that treat a block as its own address, run parallel work as one inline band
 * and ignore locking, cancelling and progress, so subclasses must add only allocate and free.
 */
#include "gpu/GpuHost.h"

namespace Vek::GPGPU {

Host::~Host() = default;

void *Host::address(void *block) {
    return block;
}
void Host::lockBlock(void *) {}
void Host::unlockBlock(void *) {}
void Host::parallelFor(ParallelCallback callback, void *data, int) {
    callback(this, 0, 1, 0, data);
}
int Host::threadCount() {
    return maxThreads();
}
void Host::setThreadCount(int) {}
int Host::maxThreads() {
    return 1;
}
void Host::checkCancelled(void *) {}
void Host::progress(void *, std::int64_t, std::int64_t) {}

} // namespace Vek::GPGPU
