#pragma once

#include <string>

#include "graph/Filter.h"

namespace Vek::IP {

// Makes its one input available over the whole plane: every output pixel takes the input
// pixel nearest to it, x and y clamped independently into the input layer's data
// rectangle. The render entries wrap a node in it when the node's bounds do not cover the
// destination. One build only: the copy moves samples as stored.
class ExtendFilter final : public Filter {
public:
    explicit ExtendFilter(const FilterBase::Ptr &input);
    ~ExtendFilter() override;

    int fusionKind() override;
    bool imagesAlways() override;
    ProgramSource programSource(Host &host, const ContextPtr &ctx, const PixelFormat &format) override;
    const char *name() override;
    Rect bounds() override;
    std::string boundsExpression() override;
    Rect inputRegion(const Rect &region, int input) override;
    void processBand(const Rect &band, std::uintptr_t context) override;
};

} // namespace Vek::IP
