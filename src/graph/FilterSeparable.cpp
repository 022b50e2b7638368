#include "graph/FilterSeparable.h"
#include "graph/FilterCodes.h"

#include "graph/BandRunner.h"

namespace Vek::IP {

FilterSeparable::FilterSeparable() = default;

FilterSeparable::~FilterSeparable() {
    firstPassNode.reset();
}

unsigned FilterSeparable::passCount() {
    return passMode == PassMode::Both ? 2 : 1;
}

// With both passes in one node the output is written only by the second pass, from the
// intermediate, after the first pass has read every input: the output may share an input's
// buffer. A single pass reads and writes at once and may not.
bool FilterSeparable::supportsInPlace(int) {
    return passMode == PassMode::Both;
}

void FilterSeparable::startPassStats() {
    if (!reportPasses)
        return;
    auto &level = host->renderStats()->level[0];
    if (!level.held) {
        level.done = 0;
        level.total = passCount();
        level.weight = 1;
    }
}

void FilterSeparable::advancePassStats() {
    if (reportPasses)
        ++host->renderStats()->level[0].done;
}

void FilterSeparable::runColumnBands() {
    const Rect d = outputLayer->dataRect();
    auto body = [this, d](int index, int count, std::uintptr_t context) {
        processSecondPassBand(columnBand(d, std::uint64_t(index), std::uint64_t(count)), context);
    };
    runBands(*host, body);
}

void FilterSeparable::processCpu(Host &h, Layer *output, Layer *const *inputs) {
    host = &h;
    outputLayer = output;
    inputLayers = inputs;
    inputCount = inputs ? this->inputs.size() : 0;
    const std::size_t ownInputs = inputCount;
    startPassStats();
    if (passMode == PassMode::First) {
        runRowBands();
    } else if (passMode == PassMode::Second) {
        runColumnBands();
    } else if (passMode == PassMode::Both) {
        // The intermediate spans the output's columns and the input rows the second pass
        // needs, not the output's rows.
        const Rect d = output->dataRect();
        const Rect n = inputRegion(d, 0);
        Layer intermediate(h);
        intermediate.allocateLike(*output, Rect{d.x0, n.y0, d.x1, n.y1});
        Layer *intermediateList[1] = {&intermediate};
        try {
            outputLayer = &intermediate;
            runRowBands();
            advancePassStats();
            inputLayers = intermediateList;
            inputCount = 1;
            outputLayer = output;
            runColumnBands();
        } catch (...) {
            outputLayer = output;
            inputLayers = inputs;
            inputCount = ownInputs;
            throw;
        }
        inputLayers = inputs;
        inputCount = ownInputs;
    }
    advancePassStats();
}

} // namespace Vek::IP
