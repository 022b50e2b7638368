// The temporal-average families over every format and tier on guard-page images: odd widths,
// aligned and misaligned outputs, strides of both signs, inputs that cover the band, match it
// exactly, start or end inside it, or have no pixels. Every band pixel must equal the scalar
// model (missing input pixels read as zero) and nothing outside the band may change.

#include <gtest/gtest.h>

#include "kernels/temporal/TemporalAverageFamilies.h"

namespace Vek::Test {
namespace {

using IP::FormatSuffix;

struct SweepParam {
    const KernelFamily *family;
    FormatSuffix format;
};

class TemporalAverageSweep : public ::testing::TestWithParam<SweepParam> {};

TEST_P(TemporalAverageSweep, MatchesModelAndTouchesOnlyTheBand) {
    const auto failures = sweepFamily(*GetParam().family, GetParam().format, temporalAverageSweep());
    for (const auto &f : failures)
        ADD_FAILURE() << f;
}

std::vector<SweepParam> allCases() {
    std::vector<SweepParam> cases;
    for (const KernelFamily *family : temporalAverageFamilies())
        for (int f = 0; f < IP::kFormatCount; ++f)
            cases.push_back({family, FormatSuffix(f)});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Families, TemporalAverageSweep, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<SweepParam> &info) {
                             return std::string(info.param.family->name) + "_" +
                                    IP::formatSuffixName(info.param.format);
                         });

} // namespace
} // namespace Vek::Test
