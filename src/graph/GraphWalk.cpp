/*
 * Steps through a filter graph with an explicit stack instead of recursion. The constructors seat
 * the root through setCurrent; each advance then moves the current node's inputs onto the stack
 * and pops the next node. Nodes are marked when pushed, not when popped, so an input shared by two
 * consumers gets a single entry. The hold mode is fixed at construction and decides which Entry
 * field is filled and read back.
 */
#include "graph/GraphWalk.h"

#include "graph/FilterBase.h"

namespace Vek::IP {

GraphWalk::GraphWalk(FilterBase *root) : hold_(Hold::Plain) {
    if (root)
        setCurrent(root);
}

GraphWalk::GraphWalk(const std::shared_ptr<FilterBase> &root, Hold hold) : hold_(hold) {
    if (root)
        setCurrent(root);
}

void GraphWalk::mark(FilterBase *node) {
    Mark m;
    m.self = node->weak_from_this();
    // A node that no shared_ptr owns yields an expired weak reference, so it stays unowned and
    // visited() goes by its address alone.
    m.owned = !m.self.expired();
    visited_[node] = std::move(m);
}

bool GraphWalk::visited(const FilterBase *node) const {
    auto it = visited_.find(node);
    if (it == visited_.end())
        return false;
    return !it->second.owned || !it->second.self.expired();
}

void GraphWalk::setCurrent(const std::shared_ptr<FilterBase> &node) {
    current_ = node.get();
    currentStrong_ = hold_ == Hold::Plain ? nullptr : node;
    if (node)
        mark(node.get());
}

void GraphWalk::setCurrent(FilterBase *node) {
    if (hold_ != Hold::Plain && node) {
        // Throws std::bad_weak_ptr when no shared_ptr owns the node.
        setCurrent(node->shared_from_this());
        return;
    }
    current_ = node;
    currentStrong_.reset();
    if (node)
        mark(node);
}

void GraphWalk::advance() {
    if (current_) {
        for (const auto &in : current_->inputs) {
            if (!in || visited(in.get()))
                continue;
            mark(in.get());
            Entry e;
            switch (hold_) {
            case Hold::Plain:
                e.plain = in.get();
                break;
            case Hold::Shared:
                e.strong = in;
                break;
            case Hold::Weak:
                e.weak = in;
                break;
            }
            stack_.push_back(std::move(e));
        }
    }
    // Cleared only after the inputs are on the stack: dropping the strong reference may destroy
    // the node being read.
    current_ = nullptr;
    currentStrong_.reset();
    while (!stack_.empty()) {
        Entry e = std::move(stack_.back());
        stack_.pop_back();
        switch (hold_) {
        case Hold::Plain:
            current_ = e.plain;
            return;
        case Hold::Shared:
            currentStrong_ = std::move(e.strong);
            current_ = currentStrong_.get();
            return;
        case Hold::Weak:
            // A node that an earlier step of the pass removed is skipped; the rest of the
            // graph is still walked.
            currentStrong_ = e.weak.lock();
            current_ = currentStrong_.get();
            if (current_)
                return;
            break;
        }
    }
}

} // namespace Vek::IP
