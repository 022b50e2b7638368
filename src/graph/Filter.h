#pragma once

#include <cstdint>

#include "graph/FilterBase.h"
#include "graph/HostInterfaces.h"
#include "graph/Layer.h"
#include "graph/Rect.h"

namespace Vek::IP {

// Base of every pixel filter: processCpu fans the output's rows out in bands over the
// host's worker threads, one band per worker, and each band calls processBand.
class Filter : public FilterBase {
public:
    Filter();
    ~Filter() override;

    void processCpu(Host &host, Layer *output, Layer *const *inputs) override;

    // Processes the rows of `band` for every column of the output's data rectangle. Runs on
    // a worker thread, concurrently with the other bands of the node; `context` is the
    // worker's number (0 for the first) and goes to the band's HostProgress, so that only
    // band 0 reports while every band checks for a cancel. A band may have no rows.
    virtual void processBand(const Rect &band, std::uintptr_t context) = 0;

    // Valid from the start of processCpu until it returns; written before the bands start
    // and only read by them (per-format band routines outside the class read them too).
    Host *host = nullptr;
    Layer *outputLayer = nullptr;
    Layer *const *inputLayers = nullptr; // one per input in input order; null without inputs

protected:
    // Runs processBand over row bands of the current output (the host chooses the count).
    void runRowBands();
};

} // namespace Vek::IP
