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

// Makes the edge-extension node the render entries hang over a node that does not cover its
// destination. The node is a filter, above the graph: the spatial filters' library registers
// its maker when it is loaded (filters/spatial/ExtendFilter.cpp).
using EdgeExtensionMaker = FilterBase::Ptr (*)(const FilterBase::Ptr &node);
void setEdgeExtensionMaker(EdgeExtensionMaker maker) noexcept;

// A new edge-extension node over `node`, from the registered maker; a Vek::Exception when
// none is registered, rather than a render that leaves the uncovered pixels unwritten.
FilterBase::Ptr wrapInExtend(const FilterBase::Ptr &node);

// Plans regions, memory and fusion of an already rewritten graph and renders it.
void renderPreparedCpu(FilterBase &node, Host &host, LayerPair &out);

} // namespace Vek::IP
