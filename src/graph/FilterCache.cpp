#include "graph/FilterBase.h"

namespace Vek::IP {

// A node read by n >= 2 consumer edges renders once and keeps its output until every edge
// has taken it; a node with fewer keeps nothing. Edges are counted, not consumers: a
// consumer that reads the node at two positions takes it twice.

namespace {

bool holdsLayer(const LayerPair &pair) {
    return pair.cpu || pair.gpu;
}

} // namespace

bool FilterBase::fetchCached(LayerPair &out, bool &outFlag) {
    const std::uint64_t n = consumers.size();
    if (n >= 2) {
        ++cacheUses;
        if (!holdsLayer(cachedOutput))
            return false;
    } else {
        if (!holdsLayer(cachedOutput))
            return false;
        ++cacheUses;
    }
    if (out.cpu && out.cpu->isValid() && cachedOutput.cpu && cachedOutput.cpu->isValid()) {
        out.cpu->copyOverlap(*cachedOutput.cpu);
    } else {
        out.cpu = cachedOutput.cpu;
        out.gpu = cachedOutput.gpu;
        out.region = cachedOutput.region;
    }
    if (cacheUses == n)
        cachedOutput.clear();
    // Whatever came from the cache is shared: it must never become a consumer's in-place
    // output buffer.
    outFlag = false;
    return true;
}

void FilterBase::storeCached(LayerPair &pair, bool &outFlag) {
    if (consumers.size() < 2)
        return;
    cachedOutput.cpu = pair.cpu;
    cachedOutput.gpu = pair.gpu;
    cachedOutput.region = pair.region;
    outFlag = false;
}

void FilterBase::skip() {
    bool scratch = false;
    bool delivered;
    {
        LayerPair none;
        delivered = fetchCached(none, scratch);
    }
    if (!delivered)
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            Ptr in = inputs[i];
            in->skip();
        }
}

} // namespace Vek::IP
