// vse_insn_count: one hot loop of the module, run on one instruction-set row, for a count of the
// instructions it executes (bench/bench_aarch64.py runs it under qemu's user-mode emulator, which
// counts them). Not part of the module.
//
//   vse_insn_count LOOP ROW REPS
//
// Prepares the inputs of LOOP (seeded, the same on every run), then runs the loop REPS times on
// row ROW (a row name of the instruction-set table: the portable "scalar" or a vector row) and
// prints "units N" (the units of work of one run: fused multiply-adds, values, words x planes x
// query tokens x document tokens) and a checksum of the results, so that nothing is left out. The
// difference of two counts, of REPS = 1 and REPS = 1 + R, is R runs of the loop alone: the
// preparation, the loader and the process's start and end cancel out.
//
// LOOP is one of
//   search      MaxSim of documents (QueryDots::maxsim, the max_rows entry), per FMA
//   exact       exact candidate scoring: float16 rows widened, then MaxSim, per FMA of the MaxSim
//   approx      the approximate table: every query row against every centroid (dot_table), per FMA
//   widen       float16 to float32, per value
//   narrow      float32 to float16, per value
//   rroq158     the ternary bit-plane kernel, per word x plane x query token x document token
//   rroq4_riem  the four-bit group kernel, per FMA of its group dots
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/half.hpp"
#include "common/isa.hpp"
#include "common/thread_pool.hpp"
#include "kernels/rroq158.hpp"
#include "kernels/rroq4_riem.hpp"
#include "shard/scoring/approx.hpp"
#include "shard/scoring/maxsim.hpp"

namespace {

using namespace vse;

struct Gen {
    std::mt19937_64 g{20260101};
    std::vector<float> floats(std::size_t n) {
        std::normal_distribution<float> d(0.0f, 1.0f);
        std::vector<float> v(n);
        for (float& x : v) x = d(g);
        return v;
    }
    template <class T>
    std::vector<T> words(std::size_t n) {
        std::vector<T> v(n);
        for (T& x : v) x = static_cast<T>(g());
        return v;
    }
    std::vector<std::int32_t> ids(std::size_t n, std::size_t k) {
        std::vector<std::int32_t> v(n);
        for (auto& x : v) x = static_cast<std::int32_t>(g() % k);
        return v;
    }
};

// Adds the bits of every value to a checksum.
struct Sum {
    std::uint64_t s = 0;
    void add(float f) {
        std::uint32_t b;
        std::memcpy(&b, &f, 4);
        s = s * 31 + b;
    }
    void add(const std::vector<float>& v) {
        for (float f : v) add(f);
    }
};

// The shapes of the scoring loops: a query of 32 rows of 128 values, as the host's are.
constexpr std::size_t kNq = 32, kDim = 128, kDocs = 4, kRows = 64, kCentroids = 256;

std::vector<std::uint8_t> halves_of(const std::vector<float>& v) {
    std::vector<std::uint8_t> out(2 * v.size());
    narrow_half_software(reinterpret_cast<const std::uint8_t*>(v.data()), v.size(), out.data());
    return out;
}

template <class T>
kernels::InArray<T> in(const std::vector<T>& v) {
    return kernels::InArray<T>{v.data(), v.size(), true};
}

int run(const std::string& loop, Isa isa, int reps) {
    Gen gen;
    Sum sum;
    std::uint64_t units = 0;
    const shard::ScoringTable& table = shard::scoring_table(isa);
    if (loop == "search" || loop == "exact") {
        const std::vector<float> query = gen.floats(kNq * kDim), docs = gen.floats(kDocs * kRows * kDim);
        const std::vector<std::uint8_t> halves = halves_of(docs);
        const shard::QueryDots qd(query.data(), kNq, kDim, table);
        std::vector<float> rows(kRows * kDim), best(kNq);
        units = kNq * kDim * kRows * kDocs;
        for (int r = 0; r < reps; ++r)
            for (std::size_t d = 0; d < kDocs; ++d) {
                const float* doc = docs.data() + d * kRows * kDim;
                if (loop == "exact") {
                    half_table(isa).widen(halves.data() + 2 * d * kRows * kDim, kRows * kDim, rows.data());
                    doc = rows.data();
                }
                sum.add(qd.maxsim(doc, kRows, best.data()));
            }
    } else if (loop == "approx") {
        const std::vector<float> query = gen.floats(kNq * kDim), centroids = gen.floats(kCentroids * kDim);
        units = kNq * kDim * kCentroids;
        for (int r = 0; r < reps; ++r) {
            const shard::CentroidTable ct(query.data(), kNq, centroids.data(), kCentroids, kDim, table);
            const std::uint8_t codes[2] = {3, 0};
            std::vector<float> best(ct.stride());
            sum.add(ct.code_score(codes, 1, best.data()));
        }
    } else if (loop == "widen" || loop == "narrow") {
        constexpr std::size_t n = 1 << 16;
        const std::vector<float> values = gen.floats(n);
        const std::vector<std::uint8_t> halves = halves_of(values);
        std::vector<float> wide(n);
        std::vector<std::uint8_t> narrow(2 * n);
        units = n;
        for (int r = 0; r < reps; ++r) {
            if (loop == "widen")
                half_table(isa).widen(halves.data(), n, wide.data());
            else
                half_table(isa).narrow(reinterpret_cast<const std::uint8_t*>(values.data()), n, narrow.data());
        }
        sum.add(wide);
        for (std::uint8_t b : narrow) sum.s = sum.s * 31 + b;
    } else if (loop == "rroq158" || loop == "rroq4_riem") {
        // The shapes of bench_kernels.py: queries of 32 tokens, documents of 64 tokens of 128
        // coordinates in 4 groups, 1024 centroids, no masks; rroq158 with 4 query bit planes. One
        // query against 4 documents.
        const std::size_t A = 1, B = 4, S = 32, T = 64, K = 1024, G = 4, dim = 128, W = dim / 32, qb = 4;
        const std::vector<float> qc_table = gen.floats(A * S * K), cos = gen.floats(B * T), sin = gen.floats(B * T);
        const std::vector<std::int32_t> cid = gen.ids(B * T, K);
        const kernels::SharedInput shared{in(qc_table), in(cid), in(cos), in(sin), A, B, S, T, K,
                                          std::nullopt, std::nullopt, std::nullopt};
        auto pool = ThreadPool::create(1);
        if (!pool) return 2;
        std::vector<float> out(A * B);
        if (loop == "rroq158") {
            const auto planes = gen.words<std::int32_t>(A * S * qb * W), sign = gen.words<std::int32_t>(B * T * W),
                       nz = gen.words<std::int32_t>(B * T * W);
            const std::vector<float> meta = gen.floats(A * S * 2), scl = gen.floats(B * T * G);
            const auto args = kernels::rroq158_check({in(planes), in(meta), in(sign), in(nz), in(scl), W, G, qb, shared});
            if (!args) return 2;
            units = A * B * S * T * W * qb;
            for (int r = 0; r < reps; ++r) kernels::rroq158_score_queries(*args, out.data(), **pool, isa);
        } else {
            const std::vector<float> rot = gen.floats(A * S * dim), gsums = gen.floats(A * S * G),
                                     mins = gen.floats(B * T * G), dlts = gen.floats(B * T * G);
            const auto codes = gen.words<std::uint8_t>(B * T * dim / 2);
            const auto args =
                kernels::rroq4_riem_check({in(rot), in(gsums), in(codes), in(mins), in(dlts), dim, G, dim / G, shared});
            if (!args) return 2;
            units = A * B * S * T * dim;
            for (int r = 0; r < reps; ++r) kernels::rroq4_riem_score_queries(*args, out.data(), **pool, isa);
        }
        sum.add(out);
    } else {
        std::fprintf(stderr, "vse_insn_count: unknown loop '%s'\n", loop.c_str());
        return 2;
    }
    std::printf("units %llu\nchecksum %016llx\n", static_cast<unsigned long long>(units),
                static_cast<unsigned long long>(sum.s));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: vse_insn_count LOOP ROW REPS\n");
        return 2;
    }
    for (vse::Isa isa : vse::all_isas())
        if (std::string(vse::isa_row(isa).name) == argv[2]) {
            if (!vse::isa_available(isa)) {
                std::fprintf(stderr, "vse_insn_count: row %s is not available on this processor\n", argv[2]);
                return 2;
            }
            return run(argv[1], isa, std::atoi(argv[3]));
        }
    std::fprintf(stderr, "vse_insn_count: no row '%s'\n", argv[2]);
    return 2;
}
