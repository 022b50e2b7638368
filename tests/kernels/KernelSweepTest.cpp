// Every kernel family of the registry over every format and tier (with the family's own
// sweep and formats where it names them): widths 0-13, 37 and 64, several heights,
// output misalignments, strides of both signs and inputs that cover the band, match it
// exactly, cover part of it or none of it. Every band pixel must equal the scalar model
// and no byte outside the band may change; the images are fenced by guard pages.

#include <gtest/gtest.h>

#include "kernels/KernelFamilies.h"

namespace Vek::Test {
namespace {

using IP::FormatSuffix;

struct SweepParam {
    const KernelFamily *family;
    FormatSuffix format;
};

class KernelSweep : public ::testing::TestWithParam<SweepParam> {};

TEST_P(KernelSweep, MatchesModelAndTouchesOnlyTheBand) {
    std::vector<std::string> skipped;
    const auto failures = sweepFamily(*GetParam().family, GetParam().format,
                                      GetParam().family->sweep ? GetParam().family->sweep() : defaultSweep(), &skipped);
    for (const auto &f : failures)
        ADD_FAILURE() << f;
    for (const auto &s : skipped)
        GTEST_LOG_(WARNING) << "not swept: " << s;
}

std::vector<SweepParam> allCases() {
    std::vector<SweepParam> cases;
    for (const KernelFamily *family : kernelFamilies()) {
        if (!family->sweptFormats.empty()) {
            for (FormatSuffix f : family->sweptFormats)
                cases.push_back({family, f});
            continue;
        }
        for (int f = 0; f < IP::kFormatCount; ++f)
            cases.push_back({family, FormatSuffix(f)});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Families, KernelSweep, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<SweepParam> &info) {
                             return std::string(info.param.family->name) + "_" +
                                    IP::formatSuffixName(info.param.format);
                         });

} // namespace
} // namespace Vek::Test
