#include "graph/Filter.h"

#include "graph/BandRunner.h"

namespace Vek::IP {

Filter::Filter() = default;
Filter::~Filter() = default;

void Filter::processCpu(Host &h, Layer *output, Layer *const *inputs) {
    host = &h;
    outputLayer = output;
    inputLayers = inputs;
    runRowBands();
}

void Filter::runRowBands() {
    const Rect d = outputLayer->dataRect();
    auto body = [this, d](int index, int count, std::uintptr_t context) {
        processBand(rowBand(d, std::uint64_t(index), std::uint64_t(count)), context);
    };
    runBands(*host, body);
}

} // namespace Vek::IP
