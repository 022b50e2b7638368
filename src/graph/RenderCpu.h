#pragma once

#include "graph/FilterBase.h"
#include "graph/HostInterfaces.h"
#include "graph/Layer.h"
#include "graph/LayerPair.h"

namespace Vek::IP {

// Renders `node` on the CPU into `layer`: the graph is hung under a temporary root,
// extended by its edge pixels when it does not cover the destination, rewritten, planned,
// fused and rendered. Throws std::bad_weak_ptr when the node is not owned by a shared
// pointer; render failures (std::bad_alloc, Vek::Exception, Vek::Interrupted) pass on.
void renderToLayer(FilterBase &node, Host &host, Layer *layer);
void renderToLayerPair(FilterBase &node, Host &host, LayerPair &out);

// A new edge-extension node over `node`.
FilterBase::Ptr wrapInExtend(const FilterBase::Ptr &node);

// Plans regions, memory and fusion of an already rewritten graph and renders it.
void renderPreparedCpu(FilterBase &node, Host &host, LayerPair &out);

} // namespace Vek::IP
