#pragma once

// Small stand-ins for the generator tests: a pixel-wise node whose program is a table of
// pieces compressed here, and a GPU context over a driver table.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gpu/GpuTypes.h"
#include "gpu/ProgramPacking.h"
#include "gpu/ProgramSource.h"
#include "graph/FilterBase.h"

namespace Vek::Test {

// A compressed table over the given pieces; lives as long as the object.
class PieceTable {
public:
    explicit PieceTable(const std::vector<std::string> &pieces) {
        for (const auto &p : pieces)
            streams_.push_back(Vek::GPGPU::compressPiece(p));
        for (const auto &s : streams_)
            items_.push_back({s.data(), s.size()});
        items_.push_back({nullptr, 0});
    }
    // The pieces of a whole text split as the build's packer splits them.
    static PieceTable fromText(const std::string &text) { return PieceTable(Vek::GPGPU::splitProgramText(text)); }
    const Vek::IP::CompressedTextEntry *data() const { return items_.data(); }

private:
    std::vector<std::vector<std::uint8_t>> streams_;
    std::vector<Vek::IP::CompressedTextEntry> items_;
};

// A fusable node: its name, fusion kind, bounds rule, image access, scalar arguments and
// program are whatever the test sets.
class FakeMember : public Vek::IP::FilterBase {
public:
    FakeMember(std::string name, std::vector<Ptr> ins) : name_(std::move(name)) {
        for (auto &in : ins)
            addInput(in);
    }

    int kind = 3;
    const Vek::IP::CompressedTextEntry *table = nullptr;
    std::string plainText; // used when there is no table
    std::string bounds = "bounds1";
    std::vector<int> access;  // per input; 2 when not given
    std::vector<int> guarded; // per input: must not be seen outside its domain
    int outputAccess = 2;
    std::vector<Vek::IP::KernelArgument> arguments;
    int programRequests = 0;

    const char *name() override { return name_.c_str(); }
    int fusionKind() override { return kind; }
    std::string boundsExpression() override { return bounds; }
    int inputKind(int input) override { return std::size_t(input) < guarded.size() ? guarded[std::size_t(input)] : 0; }
    int imageAccess(int image) override {
        if (image < 0)
            return outputAccess;
        return std::size_t(image) < access.size() ? access[std::size_t(image)] : 2;
    }
    Vek::IP::ProgramSource programSource(Vek::IP::Host &, const ContextPtr &, const Vek::IP::PixelFormat &) override {
        ++programRequests;
        Vek::IP::ProgramSource s;
        s.name = name_;
        s.table = table;
        s.text = table ? std::string() : plainText;
        return s;
    }
    void kernelArguments(std::vector<Vek::IP::KernelArgument> &list) override {
        list.insert(list.end(), arguments.begin(), arguments.end());
    }

private:
    std::string name_;
};

// A leaf the run reads as an outside image.
class FakeLeaf : public Vek::IP::FilterBase {
public:
    const char *name() override { return "layer"; }
    bool isLeaf() override { return true; }
};

inline Vek::IP::KernelArgument scalar(const char *name, int type, float value = 0.0f) {
    Vek::IP::KernelArgument a;
    a.name = name;
    a.type = type;
    a.values[0].f = value;
    return a;
}

// Makes head the fused head of members (in fusion order, head last) over the outside inputs,
// as fusion leaves it while it asks for the program; the head gets its own inputs back at the
// end of the scope.
class FusedRun {
public:
    FusedRun(Vek::IP::FilterBase &head, const std::vector<Vek::IP::FilterBase::Ptr> &members,
             const std::vector<Vek::IP::FilterBase::Ptr> &outside, const std::string &chainName)
        : head_(head) {
        for (const auto &m : members)
            head.fusedMembers.push_back(m);
        head.savedInputs = head.inputs;
        head.inputs = outside;
        head.chainName = chainName;
    }
    ~FusedRun() {
        head_.inputs = head_.savedInputs;
        head_.savedInputs.clear();
        head_.fusedMembers.clear();
    }
    FusedRun(const FusedRun &) = delete;
    FusedRun &operator=(const FusedRun &) = delete;

private:
    Vek::IP::FilterBase &head_;
};

} // namespace Vek::Test
