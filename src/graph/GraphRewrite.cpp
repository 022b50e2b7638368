// The rewrite passes run on a freshly built graph under a temporary root: merging equal
// nodes, dropping pass-through nodes, absorption, expansion of composite nodes and pruning
// of consumer links from outside the graph.

#include <deque>
#include <set>

#include "graph/FilterBase.h"
#include "graph/FilterCodes.h"
#include "graph/GraphWalk.h"

namespace Vek::IP {

namespace {

bool sameInputs(const FilterBase &a, const FilterBase &b) {
    if (a.inputs.size() != b.inputs.size())
        return false;
    for (std::size_t k = 0; k < a.inputs.size(); ++k)
        if (a.inputs[k].get() != b.inputs[k].get())
            return false;
    return true;
}

// Replaces n by its pass-through input for as long as there is one; answers the node that
// ends up in n's place.
FilterBase::Ptr dropIdentities(FilterBase::Ptr n, GraphWalk &walk) {
    for (int k = n->identityInput(); k >= 0 && std::size_t(k) < n->inputs.size(); k = n->identityInput()) {
        FilterBase::Ptr x = n->inputs[std::size_t(k)];
        x->takePlaceOf(*n);
        walk.setCurrent(x);
        n = std::move(x);
    }
    return n;
}

} // namespace

void FilterBase::optimiseGraph(const Ptr &root) {
    if (!root)
        return;
    std::set<FilterBase *> kept;
    std::deque<std::weak_ptr<FilterBase>> queue;

    // Phase A: equal leaves. The kept node met first survives.
    for (GraphWalk walk(root, GraphWalk::Hold::Shared); walk.current(); walk.advance()) {
        FilterBase *p = walk.current();
        if (!p->inputs.empty())
            continue;
        bool merged = false;
        for (FilterBase *q : kept) {
            if (q != p && q->equals(*p)) {
                q->takePlaceOf(*p);
                merged = true;
                break;
            }
        }
        if (!merged) {
            queue.push_back(p->weak_from_this());
            kept.insert(p);
        }
    }

    // Phase B: equal consumers, from the leaves upwards. Of two merged consumers the one
    // earlier in the list survives; the root is never merged away.
    while (!queue.empty()) {
        Ptr c = queue.front().lock();
        queue.pop_front();
        if (!c)
            continue;
        for (std::size_t i = 0; i < c->consumers.size(); ++i) {
            for (std::size_t j = i + 1; j < c->consumers.size();) {
                FilterBase *a = c->consumers[i];
                FilterBase *b = c->consumers[j];
                if (a != b && b != root.get() && sameInputs(*a, *b) && a->equals(*b)) {
                    a->takePlaceOf(*b);
                    j = i + 1;
                } else {
                    ++j;
                }
            }
            FilterBase *a = c->consumers[i];
            if (!kept.count(a)) {
                queue.push_back(std::weak_ptr<FilterBase>(a->shared_from_this()));
                kept.insert(a);
            }
        }
    }

    // Phase C: pass-through nodes and absorption.
    for (GraphWalk walk(root, GraphWalk::Hold::Weak); walk.current(); walk.advance()) {
        Ptr n = dropIdentities(walk.currentShared(), walk);
        for (std::size_t k = 0; k < n->inputs.size(); ++k) {
            Ptr x = n->inputs[k];
            if (x->consumers.size() >= 2)
                continue;
            const int r = n->absorbInput(x);
            if (r == AbsorbResult::TakeInputs) {
                n->adoptInputs(*x);
                break;
            }
            if (r == AbsorbResult::InputReplaces) {
                x->takePlaceOf(*n);
                walk.setCurrent(x);
                break;
            }
            if (r == AbsorbResult::Repointed) {
                dropIdentities(n, walk);
                break;
            }
        }
    }
}

void FilterBase::expandGraph(const Ptr &root, Host &host, const ContextPtr &ctx, const PixelFormat *format) {
    for (GraphWalk walk(root.get()); walk.current(); walk.advance())
        walk.current()->expand(host, ctx, format);
}

void FilterBase::pruneConsumers(const Ptr &root) {
    if (!root)
        return;
    GraphWalk reach(root.get());
    while (reach.current())
        reach.advance();
    for (GraphWalk walk(root, GraphWalk::Hold::Weak); walk.current(); walk.advance()) {
        FilterBase *n = walk.current();
        for (std::size_t i = 0; i < n->consumers.size();) {
            FilterBase *q = n->consumers[i];
            if (!reach.visited(q))
                n->removeConsumer(q);
            else
                ++i;
        }
    }
}

} // namespace Vek::IP
