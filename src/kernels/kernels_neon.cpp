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

// rroq158's integer dots, sixteen query lanes at a time (the whole of kLanePad), the planes of a
// word folded before its counts are widened: for each word, t = 2t + (count(P & plane_k) -
// count(N & plane_k)) for k from the top, per byte pair in 16-bit lanes (|t| < 16 * 2^8, so it
// never wraps), then added into the group's 32-bit dot by one pairwise widening add. The order of
// the integer terms is free (wrapping 32-bit sums), and the float steps are the lane template's.
// Folding the planes this way, with QB fixed, leaves no loop and no widening per plane: it takes
// 8 instructions per word, plane and four query tokens, where the template's loop takes about 15.
template <std::size_t QB>
void rroq158_token_neon(const Rroq158Query& q, const Rroq158Dims& dm, const std::uint32_t* pw,
                        const std::uint32_t* nw, const float* sums, const float* scl, float cos_v, float sin_v,
                        std::int64_t cid, float* best) {
    using V = KernelLanesNeon;
    using F = V::F;
    constexpr std::size_t L = V::L, VB = kLanePad / L;
    const std::size_t W = dm.n_words, G = dm.n_groups, wpg = dm.wpg, s_pad = dm.s_pad;
    for (std::size_t s0 = 0; s0 < s_pad; s0 += VB * L) {
        F acc[VB];
        for (std::size_t u = 0; u < VB; ++u) acc[u] = V::zero();
        for (std::size_t g = 0; g < G; ++g) {
            int32x4_t dot[VB];
            for (std::size_t u = 0; u < VB; ++u) dot[u] = vdupq_n_s32(0);
            for (std::size_t w = g * wpg; w < (g + 1) * wpg; ++w) {
                const uint8x16_t p = vreinterpretq_u8_u32(vdupq_n_u32(pw[w]));
                const uint8x16_t n = vreinterpretq_u8_u32(vdupq_n_u32(nw[w]));
                int16x8_t t[VB];
#pragma GCC unroll 8
                for (std::size_t i = 0; i < QB; ++i) {
                    const std::size_t k = QB - 1 - i;
                    const std::uint32_t* plane = q.planes_t + (k * W + w) * s_pad + s0;
#pragma GCC unroll 4
                    for (std::size_t u = 0; u < VB; ++u) {
                        const uint8x16_t bits = vld1q_u8(reinterpret_cast<const std::uint8_t*>(plane + u * L));
                        const int8x16_t d = vsubq_s8(vreinterpretq_s8_u8(vcntq_u8(vandq_u8(p, bits))),
                                                     vreinterpretq_s8_u8(vcntq_u8(vandq_u8(n, bits))));
                        t[u] = i == 0 ? vpaddlq_s8(d) : vpadalq_s8(vaddq_s16(t[u], t[u]), d);
                    }
                }
                for (std::size_t u = 0; u < VB; ++u) dot[u] = vpadalq_s16(dot[u], t[u]);
            }
            const F sum_g = V::set1(sums[g]), scl_g = V::set1(scl[g]);
            for (std::size_t u = 0; u < VB; ++u) {
                const F t1 = V::mul(V::load(q.offset + s0 + u * L), sum_g);
                const F t2 = V::mul(V::load(q.scale + s0 + u * L), V::to_float(dot[u]));
                const F t3 = V::add(t1, t2);
                const F t4 = V::mul(scl_g, t3);
                acc[u] = V::add(acc[u], t4);
            }
        }
        const F cos = V::set1(cos_v), sin = V::set1(sin_v);
        for (std::size_t u = 0; u < VB; ++u) {
            const std::size_t s = s0 + u * L;
            const F cu = V::mul(cos, centroid_lanes<V>(q, s, s_pad, cid));
            const F v = V::mul(sin, acc[u]);
            const F score = V::add(v, cu);
            V::store(best + s, V::keep_greater(V::load(best + s), score, V::active(q.active + s)));
        }
    }
}

template <>
constexpr bool kRroq158OwnToken<KernelLanesNeon> = true;

template <>
void rroq158_own_token<KernelLanesNeon>(const Rroq158Query& q, const Rroq158Dims& dm, const std::uint32_t* pw,
                                        const std::uint32_t* nw, const float* sums, const float* scl, float cos_v,
                                        float sin_v, std::int64_t cid, float* best) {
    static_assert(kLanePad % KernelLanesNeon::L == 0);
    switch (dm.query_bits) {
#define VSE_RROQ158_PLANES_(qb) \
    case qb: return rroq158_token_neon<qb>(q, dm, pw, nw, sums, scl, cos_v, sin_v, cid, best);
        VSE_RROQ158_PLANES_(1) VSE_RROQ158_PLANES_(2) VSE_RROQ158_PLANES_(3) VSE_RROQ158_PLANES_(4)
        VSE_RROQ158_PLANES_(5) VSE_RROQ158_PLANES_(6) VSE_RROQ158_PLANES_(7) VSE_RROQ158_PLANES_(8)
#undef VSE_RROQ158_PLANES_
        default: break;
    }
    // More planes than a 16-bit fold holds: the lane template's loop.
    for (std::size_t s0 = 0; s0 < dm.s_pad; s0 += 2 * KernelLanesNeon::L)
        rroq158_token<KernelLanesNeon, 2>(q, dm, s0, pw, nw, sums, scl, cos_v, sin_v, cid, best);
}
constexpr std::size_t kUnitRroq4Tokens = 8;
#include "kernels/range_entries.inl"
}  // namespace

VSE_ISA_UNIT_END(kKernelsNeon, {{rroq158_range, Rroq158Layout::PlaneLanes},
                                {rroq4_riem_range, true}})

}  // namespace vse::kernels

#endif
