// Four float / 32-bit integer lanes in a 128-bit Advanced SIMD register.
//
// Included inside an anonymous namespace of an AArch64 translation unit, after <arm_neon.h>. A
// lane mask is a vector whose active lanes have all bits set.
struct KernelLanesNeon {
    static constexpr std::size_t L = 4;
    using F = float32x4_t;
    using I = int32x4_t;
    using M = uint32x4_t;

    static F zero() { return vdupq_n_f32(0.0f); }
    static F set1(float v) { return vdupq_n_f32(v); }
    static F load(const float* p) { return vld1q_f32(p); }
    static void store(float* p, F v) { vst1q_f32(p, v); }
    static F mul(F a, F b) { return vmulq_f32(a, b); }
    static F add(F a, F b) { return vaddq_f32(a, b); }
    // a*b + c, the operands in the order of the scalar reference's std::fma.
    static F fma(F a, F b, F c) { return vfmaq_f32(c, a, b); }
    static F to_float(I v) { return vcvtq_f32_s32(v); }

    static I zero_i() { return vdupq_n_s32(0); }
    static I set1_i(std::uint32_t v) { return vreinterpretq_s32_u32(vdupq_n_u32(v)); }
    static I load_i(const std::uint32_t* p) { return vreinterpretq_s32_u32(vld1q_u32(p)); }
    static I and_i(I a, I b) { return vandq_s32(a, b); }
    static I add_i(I a, I b) { return vaddq_s32(a, b); }

    // popcount(x) - popcount(y) per 32-bit lane: byte counts, their difference, then the four bytes
    // of each lane summed by two pairwise widening adds (the differences lie in -8..8).
    static I popcount_diff(I x, I y) {
        const int8x16_t d8 = vsubq_s8(vreinterpretq_s8_u8(vcntq_u8(vreinterpretq_u8_s32(x))),
                                      vreinterpretq_s8_u8(vcntq_u8(vreinterpretq_u8_s32(y))));
        return vpaddlq_s16(vpaddlq_s8(d8));
    }

    static M active(const std::uint32_t* p) { return vld1q_u32(p); }
    // best, replaced in the active lanes where score > best (ordered: never by a NaN).
    static F keep_greater(F best, F score, M act) {
        return vbslq_f32(vandq_u32(vcgtq_f32(score, best), act), score, best);
    }
    // base[index[l] + offset] for each lane l (the architecture has no gather).
    static F gather(const float* base, const std::int64_t* index, std::int64_t offset) {
        const float v[4] = {base[index[0] + offset], base[index[1] + offset], base[index[2] + offset],
                            base[index[3] + offset]};
        return vld1q_f32(v);
    }
    // 16 code bytes into 32 floats, the even coordinates first: x[m] = low nibble of byte m,
    // x[16 + m] = its high nibble.
    static constexpr bool kSplitPairs = true;
    static void bytes_to_floats(uint8x16_t b, float* x) {
        const uint16x8_t w0 = vmovl_u8(vget_low_u8(b)), w1 = vmovl_high_u8(b);
        vst1q_f32(x, vcvtq_f32_u32(vmovl_u16(vget_low_u16(w0))));
        vst1q_f32(x + 4, vcvtq_f32_u32(vmovl_high_u16(w0)));
        vst1q_f32(x + 8, vcvtq_f32_u32(vmovl_u16(vget_low_u16(w1))));
        vst1q_f32(x + 12, vcvtq_f32_u32(vmovl_high_u16(w1)));
    }
    static void decode16(const std::uint8_t* codes, float* x) {
        const uint8x16_t b = vld1q_u8(codes);
        bytes_to_floats(vandq_u8(b, vdupq_n_u8(0x0F)), x);
        bytes_to_floats(vshrq_n_u8(b, 4), x + 16);
    }
};
