// IEEE 754 binary16 (float16) to binary32 (float32) and back.
//
// Widening is exact: every binary16 value has an exact binary32 value: zeros keep their sign,
// subnormals become normal floats, infinities stay infinite, and a NaN keeps its sign and its ten
// payload bits (shifted up by 13) with the quiet bit set, so a signalling NaN comes out quiet.
//
// Narrowing rounds to the nearest binary16, ties to even: magnitudes from 65520 up become
// infinity, those below 2^-14 binary16 subnormals (down to zero at 2^-25 and below, float
// subnormals included), and a NaN keeps its sign and the top of its payload. That is NumPy's
// astype(np.float16), bit for bit, NaNs included, on the architecture the module runs on, so that
// rows narrowed here and a merged file the host wrote with its NumPy hold the same bytes. The two
// NumPys differ only in a signalling NaN, and kNarrowingQuietsSignallingNans says which one is
// followed:
// - x86-64: NumPy converts in software and keeps the top ten payload bits, the quiet bit first
//   among them, so that a quiet NaN stays quiet and a signalling one signalling; a signalling NaN
//   whose ten are all zero gets the lowest set, so that it stays a NaN.
// - AArch64 (Linux and macOS): NumPy converts with the processor's instruction (FCVT), which
//   quiets a signalling NaN: the quiet bit set, the sign and the nine payload bits below it kept.
//   Every NaN comes out quiet.
//
// The processor's conversion instructions (x86-64's F16C, AArch64's Advanced SIMD fcvtl / fcvtn)
// follow the same rules (F16C narrowing with its rounding given in the instruction, so the MXCSR's
// mode plays no part; Advanced SIMD's in the control register's default state, which its unit
// checks), except that F16C's narrowing quiets a signalling NaN, which its unit puts back (fcvtn's
// NaNs are AArch64's rule). They are used when the processor reports them, the software
// conversions otherwise, and both give the same bits: whatever converts, the bits are
// float_to_half's, by the rule of its architecture.
//
// Binary16 values are little-endian in a byte buffer of any alignment, as they lie in a mapped
// file or an output buffer; so are the binary32 sources of the narrowing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/isa.hpp"

namespace vse {

// Whether the narrowing quiets a signalling NaN, as NumPy does on this architecture (above).
#if defined(__aarch64__)
inline constexpr bool kNarrowingQuietsSignallingNans = true;
#else
inline constexpr bool kNarrowingQuietsSignallingNans = false;
#endif

// The rules themselves, one value.
float half_to_float(std::uint16_t h);
std::uint16_t float_to_half(float f);

// dst[i] = the value of the binary16 at bytes [2i, 2i + 2) of src, for i < n.
void widen_half_software(const std::uint8_t* src, std::size_t n, float* dst);
// Bytes [2i, 2i + 2) of dst = the binary16 nearest to the binary32 at bytes [4i, 4i + 4) of src,
// for i < n.
void narrow_half_software(const std::uint8_t* src, std::size_t n, std::uint8_t* dst);

// The last n < 8 values of a run narrowed by a unit's block of eight, `block(src, dst)`, through
// local copies, so that nothing past either run is read or written.
template <class Block>
inline void narrow_tail(const std::uint8_t* src, std::size_t n, std::uint8_t* dst, Block block) {
    std::uint8_t in[32] = {}, out[16];
    std::memcpy(in, src, 4 * n);
    block(in, out);
    std::memcpy(dst, out, 2 * n);
}

// The conversions of one instruction set: the software ones (Scalar), F16C (Avx2) or Advanced
// SIMD (Neon).
struct HalfTable {
    void (*widen)(const std::uint8_t* src, std::size_t n, float* dst);
    void (*narrow)(const std::uint8_t* src, std::size_t n, std::uint8_t* dst);
};

// The tables of every row; the table of a row (which the processor must run), and of this
// processor.
const IsaTables<HalfTable>& half_tables();
const HalfTable& half_table(Isa isa);
const HalfTable& half_table();

// The conversions of this processor.
inline void widen_half(const std::uint8_t* src, std::size_t n, float* dst) { half_table().widen(src, n, dst); }
inline void narrow_half(const std::uint8_t* src, std::size_t n, std::uint8_t* dst) {
    half_table().narrow(src, n, dst);
}

// The vector units: x86-64's (F16C) and AArch64's (Advanced SIMD).
extern const IsaUnit<HalfTable> kHalfAvx2;
extern const IsaUnit<HalfTable> kHalfNeon;

}  // namespace vse
