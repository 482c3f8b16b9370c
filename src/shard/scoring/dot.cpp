/*
 * Provides the two single-dot forms, the plain-loop scoring tables built on them, and the choice
 * of one table per processor. The vector form keeps four fused multiply-add lanes, and the scalar
 * form adds products one at a time. scoring_table() picks the table for the best instruction set
 * once, and dot() and the scorers go through it.
 */
#include "shard/scoring/dot.hpp"

#include <algorithm>
#include <cmath>

namespace vse::shard {

// The vector form is chosen only when has_fused_multiply_add() reports true; otherwise the scalar
// form is used.
DotForm dot_form() { return has_fused_multiply_add() ? DotForm::Vector : DotForm::Scalar; }

// Lane j sums elements 4i+j with fused multiply-adds, and the lanes are combined as (0+1)+(2+3).
// The remaining n % 4 elements are then added with a separate multiply and add each. For n = 6,
// elements 0 to 3 go to the lanes and 4 and 5 are added after. The vector paths reproduce this
// exact order.
float dot_vector_plain(const float* a, const float* b, std::size_t n) {
    float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const std::size_t n4 = n / 4;
    for (std::size_t i = 0; i < n4; ++i)
        for (std::size_t j = 0; j < 4; ++j) acc[j] = std::fma(a[4 * i + j], b[4 * i + j], acc[j]);
    float s = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    for (std::size_t t = 4 * n4; t < n; ++t) {
        const float p = a[t] * b[t];
        s = s + p;
    }
    return s;
}

float dot_scalar(const float* a, const float* b, std::size_t n) {
    // Starting at -0.0 makes n = 0 return -0.0 and keeps a sum of -0.0 products at -0.0, since -0
    // + -0 is -0 while +0 + -0 is +0.
    float s = -0.0f;
    for (std::size_t t = 0; t < n; ++t) {
        const float p = a[t] * b[t];
        s = s + p;
    }
    return s;
}

float dot(const float* a, const float* b, std::size_t n) { return scoring_table().dot(a, b, n); }

namespace {

// The plain loops: one dot at a time, in the form's order, maxima taken in row order.

template <DotForm F>
void max_rows_plain(const PackedQuery& q, const float* doc, std::size_t rows, float* best_out, const void*,
                    std::size_t) {
    for (std::size_t i = 0; i < q.n_q; ++i) {
        // The comparison is strict, so ties keep the earliest row. A NaN is never greater, so an
        // all-NaN document leaves -inf.
        float best = -INFINITY;
        for (std::size_t r = 0; r < rows; ++r) {
            const float s = dot_in(F, q.query + i * q.dim, doc + r * q.dim, q.dim);
            if (s > best) best = s;
        }
        best_out[i] = best;
    }
}

template <DotForm F>
void max_query_plain(const PackedQuery& q, const float* const* rows, std::size_t n, float* out) {
    for (std::size_t r = 0; r < n; ++r) {
        float best = -INFINITY;
        for (std::size_t i = 0; i < q.n_q; ++i) {
            const float s = dot_in(F, q.query + i * q.dim, rows[r], q.dim);
            if (s > best) best = s;
        }
        out[r] = best;
    }
}

template <DotForm F>
void dot_table_plain(const PackedQuery& q, const float* rows, std::size_t n, float* out, std::size_t stride) {
    // Entries at or past column n_q of each stride-wide row are never written.
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t i = 0; i < q.n_q; ++i)
            out[r * stride + i] = dot_in(F, q.query + i * q.dim, rows + r * q.dim, q.dim);
}

void code_max_plain(const float* table, std::size_t stride, std::size_t n_codes, const std::uint8_t* codes,
                    std::size_t m, float* best) {
    // All stride columns start at -inf, including those past the query rows.
    std::fill(best, best + stride, -INFINITY);
    for (std::size_t i = 0; i < m; ++i) {
        // The code is assembled byte by byte, so codes need no alignment: bytes 0x34, 0x12 give
        // 0x1234.
        const std::size_t c = static_cast<std::size_t>(codes[2 * i] | (codes[2 * i + 1] << 8));
        // Codes at or past n_codes are skipped and leave best unchanged.
        if (c >= n_codes) continue;
        const float* row = table + c * stride;
        for (std::size_t q = 0; q < stride; ++q)
            if (row[q] > best[q]) best[q] = row[q];
    }
}

template <DotForm F>
constexpr ScoringTable plain_table(DotFn dot) {
    // Slots are 0 because the plain loops read the query rows as given, not packed.
    return ScoringTable{0, dot, max_rows_plain<F>, max_query_plain<F>, dot_table_plain<F>, code_max_plain};
}

constexpr ScoringTable kPlainVector = plain_table<DotForm::Vector>(dot_vector_plain);
constexpr ScoringTable kPlainScalar = plain_table<DotForm::Scalar>(dot_scalar);

}  // namespace

const ScoringTable& plain_scoring_table(DotForm form) {
    return form == DotForm::Vector ? kPlainVector : kPlainScalar;
}

const IsaTables<ScoringTable>& scoring_tables() {
    // The plain table of this host's dot form is passed with the architecture's vector units. The
    // function-local static is built once, on the first call.
    static const IsaTables<ScoringTable> tables(plain_scoring_table(dot_form()),
                                                {VSE_ISA_X86_64_UNITS(&kScoringAvx2, &kScoringAvx512)
                                                     VSE_ISA_AARCH64_UNITS(&kScoringNeon)});
    return tables;
}

const ScoringTable& scoring_table(Isa isa) { return scoring_tables()[isa]; }

const ScoringTable& scoring_table() {
    // best_isa() is consulted only on the first call, and every later call returns that same
    // table.
    static const ScoringTable& table = scoring_table(best_isa());
    return table;
}

}  // namespace vse::shard
