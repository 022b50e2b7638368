#pragma once

// Host-memory objects (MemoryKind::HostMemory) shared by both drivers, and three rectangle helpers.

#include <cstdint>

#include "gpu/Driver.h"
#include "gpu/GpuHost.h"

namespace Vek::GPGPU {

// Gives the object its own 16-byte-aligned rows in a new host block.
void allocateHostPixels(Host *host, void *context, DriverMemoryHead *memory);
// Points the object at the caller's pixels; the stride may be negative; no block.
void wrapHostPixels(Host *host, void *context, DriverMemoryHead *memory, void *pixels, std::int32_t rowBytes);
// Returns the block, if any, to the host and deletes the record; null does nothing.
void freeHostPixels(Host *host, void *context, DriverMemoryHead *memory);
// Mode 0 locks, mode 1 unlocks the object's block; anything else does nothing.
void lockHostPixels(Host *host, void *context, DriverMemoryHead *memory, int mode);
// Copies the source rectangle of one host-memory object to the destination rectangle of
// another, pixel (S.x0, S.y0) to (D.x0, D.y0), on the host's threads. Only pixels inside
// both rectangles and both objects are touched.
void copyHostPixels(Host *host, void *context, const Vek::IP::Rect &source, const Vek::IP::Rect &destination,
                    const DriverMemoryHead *sourceMemory, DriverMemoryHead *destinationMemory);

bool containsRect(const Vek::IP::Rect &outer, const Vek::IP::Rect &inner);
bool isEmptyRect(const Vek::IP::Rect &r);
// The rectangle moved by minus the point (clamped to the 32-bit range).
Vek::IP::Rect offsetRect(const Vek::IP::Rect &r, std::int32_t px, std::int32_t py);

} // namespace Vek::GPGPU
