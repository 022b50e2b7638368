#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Vek::IP {

class FilterBase;

// The text with every character that is not an ASCII letter or digit replaced by "_", so
// node names can form chain names and kernel identifiers.
std::string sanitizeIdentifier(const std::string &text);

// One step of a fused run as the fusion walk meets it (the head first, then input by input,
// depth first): a node that joins the run, or an outside input of the run.
struct ChainPart {
    // The joining node; null for an outside input.
    FilterBase *member = nullptr;
    // A joining node: the inputs it reads as it joins (its lent inputs when it already lends
    // them to another run). An outside input: its position among the run's inputs, an input
    // read twice keeping its first position.
    std::size_t count = 0;

    bool isMember() const { return member != nullptr; }
};

// The shape of a fused run, or of the part of it walked so far, which a head is asked to
// accept. `name` spells the same steps as an identifier (member names and "layer<position>"
// joined by "_"): the name of the run's generated GPU program.
struct ChainShape {
    std::vector<ChainPart> parts;
    std::string name;

    void addMember(FilterBase &member);
    void addInput(std::size_t position);
};

} // namespace Vek::IP
