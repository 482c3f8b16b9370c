// The Neon row of both pair kernels (four query tokens per 128-bit register; rroq4_riem with
// eight document tokens a block, so that sixteen independent chains feed a core of four vector
// pipes), bit counts by the byte population count; see pair_kernels.hpp for the contract.
#include "kernels/pair_kernels.hpp"

#if defined(__aarch64__)
#include <arm_neon.h>

namespace vse::kernels {

VSE_ISA_UNIT(Neon)

namespace {
#include "kernels/lanes_neon.inl"
#include "kernels/lanes_common.inl"
#include "kernels/rroq158_lanes.inl"
#include "kernels/rroq4_riem_lanes.inl"
using UnitLanes = KernelLanesNeon;
constexpr std::size_t kUnitRroq4Tokens = 8;
#include "kernels/range_entries.inl"
}  // namespace

VSE_ISA_UNIT_END(kKernelsNeon, {{rroq158_range, Rroq158Layout::PlaneLanes},
                                {rroq4_riem_range, true}})

}  // namespace vse::kernels

#endif
