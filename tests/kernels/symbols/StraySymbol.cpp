// Fed to the tier symbol check, which must refuse it: one function in the tier namespace
// and one that has slipped out of it.

namespace Vek::Kernels::VEK_TIER_NS {
int inTier(int x);
int inTier(int x) {
    return x + 1;
}
} // namespace Vek::Kernels::VEK_TIER_NS

int strayHelper(int x);
int strayHelper(int x) {
    return x * 3;
}
