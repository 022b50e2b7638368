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

// ---- Steps the CPU and the GPU render entries share, in the order they run them -------

// The temporary root of a render with `node` as its one input, or an edge extension over the
// node when `out` holds an image that reaches past the node's bounds (infinite bounds are
// never extended). Throws std::bad_weak_ptr when the node is not owned by a shared pointer.
FilterBase::Ptr makeRenderRoot(FilterBase &node, const LayerPair &out);
// The rewrite after the first optimisation of the root, in the passes' fixed order:
// expansion for the host, context and destination format, pruning, optimisation again,
// pruning. With a context (the GPU render) the expansion may have consulted a memory plan
// made for it, which is reset right after it. Answers the node the rewrite left under the
// root, which is released.
FilterBase::Ptr finishRewrite(FilterBase::Ptr root, Host &host, const FilterBase::ContextPtr &ctx,
                              const PixelFormat *format);
// A destination region clipped to a node's bounds; an infinite side takes the other.
Rect clippedToBounds(const Rect &region, const Rect &bounds);
// Plans a rewritten graph for one render of `top` into `region` and `format`: every node's
// requested region is cleared and asked afresh from the top, then the planning hooks, the
// saved regions and the memory plan; then fusion, and when anything was fused the same plan
// again over the fused graph. A null context is the CPU render: it plans without a context
// and fuses with one that has no driver, in the top node's own format.
void planPreparedGraph(FilterBase &top, Host &host, const Rect &region, const PixelFormat &format,
                       const FilterBase::ContextPtr &ctx);
// Starts the graph's level of the render statistics over (unless held): nothing done of the
// top node's graph pass count.
void startGraphStats(FilterBase &top, Host &host);

} // namespace Vek::IP
