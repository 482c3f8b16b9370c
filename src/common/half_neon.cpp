// The Advanced SIMD conversions of binary16 runs (fcvtl / fcvtn, four values per instruction), for
// the Neon row (see half.hpp).
//
// The instructions follow the floating-point control register, where the software rules do not:
// its rounding mode, default-NaN and alternative-half-precision bits (and flush of binary16
// subnormals, which conversions ignore, but which is checked all the same). In the default state,
// all of them clear, both give the rules' bits, NaNs included where the narrowing quiets signalling
// NaNs (AArch64's rule; see kHardwareNaNsAreTheRule below). A thread that runs with any of them set
// gets the software conversions.
#include "common/half.hpp"

#if defined(__aarch64__)
#include <arm_neon.h>

#include <bit>
#include <cstring>

#include "common/coding.hpp"

namespace vse {

VSE_ISA_UNIT(Neon)

namespace {

static_assert(std::endian::native == std::endian::little, "binary16 runs are read as little-endian lanes");

constexpr std::uint64_t kFpcrRounding = 3u << 22, kFpcrFlush16 = 1u << 19, kFpcrDefaultNaN = 1u << 25,
                        kFpcrAltHalf = 1u << 26;

inline bool default_fp_state() {
    std::uint64_t fpcr;
    asm volatile("mrs %0, fpcr" : "=r"(fpcr));
    return (fpcr & (kFpcrRounding | kFpcrFlush16 | kFpcrDefaultNaN | kFpcrAltHalf)) == 0;
}

// Eight values from src to dst (any alignment).
inline void widen8(const std::uint8_t* src, float* dst) {
    const float16x8_t h = vreinterpretq_f16_u8(vld1q_u8(src));
    vst1q_f32(dst, vcvt_f32_f16(vget_low_f16(h)));
    vst1q_f32(dst + 4, vcvt_high_f32_f16(h));
}

void widen_half_neon(const std::uint8_t* src, std::size_t n, float* dst) {
    if (!default_fp_state()) return widen_half_software(src, n, dst);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        widen8(src + 2 * i, dst + i);
        widen8(src + 2 * i + 16, dst + i + 8);
    }
    for (; i + 8 <= n; i += 8) widen8(src + 2 * i, dst + i);
    if (i < n) {
        // The last few values through a local block, so nothing past the source is read.
        std::uint8_t in[16] = {};
        float out[8];
        std::memcpy(in, src + 2 * i, 2 * (n - i));
        widen8(in, out);
        std::memcpy(dst + i, out, sizeof(float) * (n - i));
    }
}

// Whether fcvtn's NaNs are the narrowing rule's: it sets the quiet bit and keeps the sign and the
// nine payload bits below it, which is the rule where the narrowing quiets signalling NaNs (half.hpp),
// as on AArch64. Then no lane needs the patch below, nor any search for NaNs; under a rule that
// keeps a signalling NaN signalling, the lanes of NaNs are put back by the software conversion.
constexpr bool kHardwareNaNsAreTheRule = kNarrowingQuietsSignallingNans;

// The n values at dst converted from those at src get the rule's bits in every lane whose source
// is a NaN. Such lanes are rare: it runs off the main path.
[[gnu::noinline, gnu::cold]] void patch_nans(const std::uint8_t* src, std::size_t n, std::uint8_t* dst) {
    for (std::size_t i = 0; i < n; ++i) {
        const float f = std::bit_cast<float>(get_u32(src + 4 * i));
        if (f != f) put_u16(dst + 2 * i, float_to_half(f));
    }
}

inline float16x8_t narrow8(float32x4_t lo, float32x4_t hi) { return vcvt_high_f16_f32(vcvt_f16_f32(lo), hi); }

inline float32x4_t load4(const std::uint8_t* p) { return vreinterpretq_f32_u8(vld1q_u8(p)); }

// Whether any lane of v is a NaN.
inline bool any_nan(float32x4_t v) { return vminvq_u32(vceqq_f32(v, v)) == 0; }

// Eight values from src to dst (any alignment), a block that holds a NaN patched.
inline void narrow_block(const std::uint8_t* src, std::uint8_t* dst) {
    const float32x4_t lo = load4(src), hi = load4(src + 16);
    vst1q_u8(dst, vreinterpretq_u8_f16(narrow8(lo, hi)));
    // The maximum is a NaN where either lane is one.
    if constexpr (!kHardwareNaNsAreTheRule)
        if (any_nan(vmaxq_f32(lo, hi))) [[unlikely]] patch_nans(src, 8, dst);
}

// Values are converted 64 at a time, and the 64 looked at for NaNs with one branch: a tree of
// maxima (NaN where any input lane is NaN) and one compare.
constexpr std::size_t kGroup = 64;

void narrow_half_neon(const std::uint8_t* src, std::size_t n, std::uint8_t* dst) {
    if (!default_fp_state()) return narrow_half_software(src, n, dst);
    std::size_t i = 0;
    for (; i + kGroup <= n; i += kGroup) {
        float32x4_t f[kGroup / 4];
        for (std::size_t k = 0; k < kGroup / 4; ++k) f[k] = load4(src + 4 * (i + 4 * k));
        for (std::size_t k = 0; k < kGroup / 4; k += 2)
            vst1q_u8(dst + 2 * (i + 4 * k), vreinterpretq_u8_f16(narrow8(f[k], f[k + 1])));
        if constexpr (kHardwareNaNsAreTheRule) continue;
        for (std::size_t width = kGroup / 8; width > 0; width /= 2)
            for (std::size_t k = 0; k < width; ++k) f[k] = vmaxq_f32(f[2 * k], f[2 * k + 1]);
        if (any_nan(f[0])) [[unlikely]] patch_nans(src + 4 * i, kGroup, dst + 2 * i);
    }
    for (; i + 8 <= n; i += 8) narrow_block(src + 4 * i, dst + 2 * i);
    if (i < n) narrow_tail(src + 4 * i, n - i, dst + 2 * i, narrow_block);
}

}  // namespace

VSE_ISA_UNIT_END(kHalfNeon, {widen_half_neon, narrow_half_neon})

}  // namespace vse

#endif
