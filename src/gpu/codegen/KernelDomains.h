#pragma once

// Domains of definition and input access inside one fused kernel.
//
// Every value of the fused kernel is defined on a rectangle: an outside input on its image
// bounds, a member's result where its bounds expression says, in terms of its inputs'
// domains. Domains are kept as text of the generated code ({x0, y0, x1, y1} int4
// expressions), simplified, and turned into int4 temporaries only where a member must not see
// an input outside its domain. Each member input is handed over as another member's value
// (masked to its domain when needed) or as one read of an outside image per read form.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gpu/codegen/KernelBlocks.h"
#include "gpu/codegen/KernelNames.h"
#include "graph/FilterBase.h"

namespace Vek::IP {

class KernelDomains {
public:
    // members in fusion order (the head last); outside the run's inputs, numbered from 1.
    KernelDomains(KernelNames &names, const std::vector<FilterBase *> &members,
                  const std::vector<FilterBase::Ptr> &outside);

    // Outside inputs take their image bounds; the infinite domain gets its block.
    void seed();
    // The domain of member k (a member that hands its result on), from its bounds expression
    // over its inputs' domains.
    void settleMember(std::size_t k, const std::vector<FilterBase::Ptr> &inputs);
    // The call argument for input i (node p) of member k, read with the given image access.
    std::string inputArgument(std::size_t k, int i, FilterBase *p, int access);
    // The helper functions the arguments used, one line each.
    std::string helperFunctions();

    // The domain text of a node (empty for one without a domain).
    const std::string &domainOf(FilterBase *node) { return domain_[node]; }
    const std::string &infinite() const { return infinite_; }

    // Kernel-body text: domain temporaries, input declarations and read temporaries.
    std::string temporaries;
    std::string declarations;
    bool plainSampler = false;
    bool clampSampler = false;

private:
    int memberIndex(FilterBase *node) const;
    int outsidePosition(FilterBase *node) const;
    std::string rewriteExpression(std::string e, const std::vector<FilterBase::Ptr> &inputs);

    KernelNames &names_;
    const std::vector<FilterBase *> &members_;
    const std::vector<FilterBase::Ptr> &outside_;
    std::map<FilterBase *, std::string> domain_;
    std::map<std::string, std::string> expressions_; // expression -> temporary
    KernelBlockMap blocks_;
    std::string infinite_;
    std::vector<int> declared_;                                // outside positions declared
    std::map<std::pair<int, std::string>, std::string> reads_; // (position, read function) -> temporary
    std::map<std::pair<int, std::string>, std::string> clampedReads_;
    bool usesClampImage_ = false;
    bool usesIntersect_ = false;
    bool usesExtend_ = false;
};

} // namespace Vek::IP
