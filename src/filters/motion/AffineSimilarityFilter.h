#pragma once

#include <cstdint>

#include "graph/Filter.h"

namespace Vek::IP {

// Settings of the local-similarity mask: the window sigmas of the high-pass and of the
// blurs that form the local moments, the sigmas of an optional blur of the similarity sum
// (0 for none) and the similarity scale.
struct AffineSimilarityParams {
    float windowSigmaX = 0.0f;
    float windowSigmaY = 0.0f;
    float finalSigmaX = 0.0f;
    float finalSigmaY = 0.0f;
    float sigma = 0.0f;

    AffineSimilarityParams() = default;
    AffineSimilarityParams(float sigmaX, float sigmaY, float s)
        : windowSigmaX(sigmaX), windowSigmaY(sigmaY), sigma(s) {}
    AffineSimilarityParams(float sigmaX, float sigmaY, float finalX, float finalY, float s)
        : windowSigmaX(sigmaX), windowSigmaY(sigmaY), finalSigmaX(finalX), finalSigmaY(finalY), sigma(s) {}
    friend bool operator==(const AffineSimilarityParams &, const AffineSimilarityParams &) = default;
};

// The final stage ("affFilter"): the affine similarity sum S of the local variances P, Q
// and covariance T (inputs 0..2, four-channel float) into all four channels.
class AffineSimilarityFinalFilter final : public Filter {
public:
    AffineSimilarityFinalFilter(const FilterBase::Ptr &p, const FilterBase::Ptr &q, const FilterBase::Ptr &t);
    ~AffineSimilarityFinalFilter() override;

    int fusionKind() override;
    bool supportsInPlace(int input) override;
    bool imagesAlways() override;
    ProgramSource programSource(Host &host, const ContextPtr &ctx, const PixelFormat &format) override;
    const char *name() override;
    void processBand(const Rect &band, std::uintptr_t context) override;
};

// The exponential stage: the weight exp(-|S| / x^2), x = max(sigma, 0.001), in all four
// channels of the output's layer format. One input ("affExp"): S is its red channel;
// three inputs ("affFilterExp"): S is computed from P, Q, T.
class AffineSimilarityExpFilter : public Filter {
public:
    AffineSimilarityExpFilter(const FilterBase::Ptr &input, float sigma);
    ~AffineSimilarityExpFilter() override;

    bool equals(FilterBase &other) override;
    int fusionKind() override;
    bool formatOk(const PixelFormat &format) override;
    bool supportsInPlace(int input) override;
    bool imagesAlways() override;
    int imageAccess(int image) override;
    ProgramSource programSource(Host &host, const ContextPtr &ctx, const PixelFormat &format) override;
    void kernelArguments(std::vector<KernelArgument> &arguments) override;
    const char *name() override;
    void processBand(const Rect &band, std::uintptr_t context) override;

    // The similarity scale as the kernels use it: sigma when above 0.001, else 0.001 (also
    // for a NaN sigma).
    float scale() const { return sigma > 0.001f ? sigma : 0.001f; }

    float sigma;
};

// The composite node the graph builders make over two frames A and B. The graph core's
// expand pass replaces its inputs, once, by high-pass, product and blur nodes (and, with
// final sigmas, a final stage and its blur); from then on it is the exponential stage over
// them. Unless noSourceNode is set it reports frame A's pixel format throughout.
class AffineSimilarityFilter final : public AffineSimilarityExpFilter {
public:
    AffineSimilarityFilter(const FilterBase::Ptr &a, const FilterBase::Ptr &b, const AffineSimilarityParams &params,
                           bool noSourceNode);
    ~AffineSimilarityFilter() override;

    bool equals(FilterBase &other) override;
    void expand(Host &host, const ContextPtr &ctx, const PixelFormat *format) override;

    const AffineSimilarityParams params;
    const bool noSourceNode;
    bool expanded = false;
};

} // namespace Vek::IP
