#pragma once

#include <map>
#include <memory>
#include <vector>

namespace Vek::IP {

class FilterBase;

// Depth-first walk from a root through inputs: the root first, then after each node the
// inputs it has at the moment the walk advances that were not yet visited, last input
// first. Every node is visited once however many consumers it has. The order matters: it
// decides which of two merged nodes survives and how fused chains are named.
//
// Entries hold their node in one of three ways, chosen by what the caller does to the
// graph while it walks:
//   Plain  - plain pointers, for walks that remove no node;
//   Shared - strong references, so replaced nodes stay alive until the walk has left them;
//   Weak   - weak references with the current node held strongly, for passes that replace
//            nodes while walking. An entry whose node has gone is skipped.
class GraphWalk {
public:
    enum class Hold { Plain, Shared, Weak };

    // A null root gives a walk that is already over.
    explicit GraphWalk(FilterBase *root);
    GraphWalk(const std::shared_ptr<FilterBase> &root, Hold hold);

    FilterBase *current() const { return current_; }
    // The current node held strongly (Shared and Weak walks; null for a Plain walk).
    const std::shared_ptr<FilterBase> &currentShared() const { return currentStrong_; }

    // Pushes the unvisited inputs of the current node, in input order, marking each
    // visited; then makes the node pushed last current. The walk is over when the current
    // node is null.
    void advance();
    // Makes the given node current and marks it visited (a pass replaced the current node).
    void setCurrent(const std::shared_ptr<FilterBase> &node);
    void setCurrent(FilterBase *node);

    bool visited(const FilterBase *node) const;

private:
    struct Entry {
        FilterBase *plain = nullptr;
        std::shared_ptr<FilterBase> strong;
        std::weak_ptr<FilterBase> weak;
    };
    // What the visited set remembers of a node: when the node was owned, whether it still
    // lives, so that a new node at a freed address is not mistaken for a visited one.
    struct Mark {
        std::weak_ptr<FilterBase> self;
        bool owned = false;
    };

    void mark(FilterBase *node);

    Hold hold_;
    std::vector<Entry> stack_;
    std::map<const FilterBase *, Mark> visited_;
    FilterBase *current_ = nullptr;
    std::shared_ptr<FilterBase> currentStrong_;
};

} // namespace Vek::IP
