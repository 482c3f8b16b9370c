// The Neon row of the scoring core: one query row per 128-bit register, four query groups and
// four document rows at a time (sixteen accumulators of the 32 registers); a single dot in one
// register. See dot_kernels.hpp.
#include "shard/scoring/dot_kernels.hpp"

#if defined(__aarch64__)
#include <arm_neon.h>

#include <cmath>

namespace vse::shard {

VSE_ISA_UNIT(Neon)

namespace {

struct DotLanesNeon {
    using V = float32x4_t;
    static constexpr std::size_t S = 1;
    static constexpr std::size_t kGroupsPerPass = 4;
    static V zero() { return vdupq_n_f32(0.0f); }
    static V neg_inf() { return vdupq_n_f32(-INFINITY); }
    static V load(const float* p) { return vld1q_f32(p); }
    static V bcast4(const float* p) { return vld1q_f32(p); }
    static V rows4(float a, float b, float c, float d) {
        const float v[4] = {a, b, c, d};
        return vld1q_f32(v);
    }
    // a*b + c, with the operands in the order of the plain loop's std::fma (a NaN's payload
    // follows it).
    static V fma(V a, V b, V c) { return vfmaq_f32(c, a, b); }
    static V add(V a, V b) { return vaddq_f32(a, b); }
    static V mul(V a, V b) { return vmulq_f32(a, b); }
    static V even(V a, V b) { return vuzp1q_f32(a, b); }
    static V odd(V a, V b) { return vuzp2q_f32(a, b); }
    static V max_gt(V best, V s) { return vbslq_f32(vcgtq_f32(s, best), s, best); }
    static void store(float* p, V v) { vst1q_f32(p, v); }
};

#include "shard/scoring/dot_lanes.inl"

}  // namespace

VSE_ISA_UNIT_END(kScoringNeon, lanes_table<DotLanesNeon>())

}  // namespace vse::shard

#endif
