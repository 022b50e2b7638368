#pragma once

// A pixel node with a GPU program written as plain OpenCL text, for the GPU render's tests
// and benchmark: the same sum as PixelNode (out = bias + sum of weight x input) on either
// side, bit for bit on float images.

#include <string>
#include <vector>

#include "gpu/ProgramSource.h"
#include "graph/StubNodes.h"

namespace Vek::Test {

using Vek::IP::KernelArgument;
using Vek::IP::ProgramSource;

inline const char *const kHelpers = "#pragma OPENCL FP_CONTRACT OFF\n"
                                    "__constant sampler_t S = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_NONE |\n"
                                    "                         CLK_FILTER_NEAREST;\n"
                                    "float4 at(read_only image2d_t img, int4 r, int x, int y) {\n"
                                    "    if (x < r.x || y < r.y || x >= r.z || y >= r.w) return (float4)(0.0f);\n"
                                    "    return read_imagef(img, S, (int2)(x - r.x, y - r.y));\n"
                                    "}\n";

// out = bias + sum over the inputs of weight x input, as PixelNode computes it on the CPU.
inline std::string pixelProgram(int inputs) {
    std::string params, body;
    for (int i = 0; i < inputs; ++i) {
        params += ", read_only image2d_t a" + std::to_string(i) + ", int4 r" + std::to_string(i);
        body += "    v += weight * at(a" + std::to_string(i) + ", r" + std::to_string(i) + ", x + d.x, y + d.y);\n";
    }
    return std::string(kHelpers) + "__kernel void kmain(write_only image2d_t dst, int4 d" + params +
           ", float weight, float bias) {\n"
           "    int x = get_global_id(0), y = get_global_id(1);\n"
           "    if (x >= d.z - d.x || y >= d.w - d.y) return;\n"
           "    float4 v = (float4)(bias);\n" +
           body + "    write_imagef(dst, (int2)(x, y), v);\n}\n";
}

inline KernelArgument floatArgument(const char *name, float value) {
    KernelArgument a;
    a.name = name;
    a.type = 1;
    a.values[0].f = value;
    return a;
}

// A pixel node with a GPU program: the same sum on either side.
class GpuPixel : public PixelNode {
public:
    GpuPixel(std::string name, std::vector<FilterBase::Ptr> ins, float weight, float bias)
        : PixelNode(std::move(name), std::move(ins), weight, bias) {}

    std::string programName; // empty: "pixel" and the input count
    std::string programText; // empty: pixelProgram

    ProgramSource programSource(Vek::IP::Host &, const ContextPtr &, const PixelFormat &) override {
        const int n = static_cast<int>(inputs.size());
        return ProgramSource(programName.empty() ? "pixel" + std::to_string(n) : programName,
                             programText.empty() ? pixelProgram(n) : programText);
    }
    void kernelArguments(std::vector<KernelArgument> &arguments) override {
        arguments.push_back(floatArgument("weight", weight));
        arguments.push_back(floatArgument("bias", bias));
    }
};

} // namespace Vek::Test
