#include "common/isa.hpp"

#include <array>
#include <string_view>

namespace vse {

namespace {

constexpr IsaRow kRows[kIsaCount] = {
#define VSE_ISA_ROW_(row, fallback, name, arch) \
    {Isa::row, name, VSE_ISA_TARGET_STRING_##row, Isa::fallback, IsaArch::arch},
    VSE_ISA_ROWS(VSE_ISA_ROW_)
#undef VSE_ISA_ROW_
};

// A row's units take a target exactly when its target string names something.
#define VSE_ISA_TARGETED_MATCHES_(row, fallback, name, arch) \
    static_assert(VSE_ISA_TARGETED_##row == (sizeof(VSE_ISA_TARGET_STRING_##row) > 1), #row);
VSE_ISA_ROWS(VSE_ISA_TARGETED_MATCHES_)
#undef VSE_ISA_TARGETED_MATCHES_

struct Feature {
    const char* name;
    bool present;
};

// The features this architecture's target strings may name, and whether this processor has each,
// read once: one section per architecture. VSE_ISA_FMA_FEATURE is the one that brings hardware
// fused multiply-add.
#if defined(__x86_64__) || defined(__i386__)
// The compiler's checks read the processor's identification and count a feature only when the
// operating system also saves the register state its instructions use.
#define VSE_ISA_FEATURES(X)                                                                 \
    X("avx") X("avx2") X("fma") X("f16c") X("popcnt") X("avx512f") X("avx512vl") X("avx512bw") \
        X("avx512vnni")
#define VSE_ISA_FMA_FEATURE "fma"
#define VSE_ISA_FEATURE_(name) Feature{name, __builtin_cpu_supports(name) != 0},
#define VSE_ISA_READ_FEATURES() __builtin_cpu_init()
#elif defined(__aarch64__)
// Advanced SIMD (with its fused multiply-add) and floating point are part of every processor of the
// architecture: its procedure-call standard passes floats in their registers, so this very code
// already runs on them, and there is nothing to ask.
#define VSE_ISA_FEATURES(X) X("neon")
#define VSE_ISA_FMA_FEATURE "neon"
#define VSE_ISA_FEATURE_(name) Feature{name, true},
#define VSE_ISA_READ_FEATURES()
#else
#define VSE_ISA_FEATURES(X)
#define VSE_ISA_FMA_FEATURE nullptr
#define VSE_ISA_FEATURE_(name) Feature{name, false},
#define VSE_ISA_READ_FEATURES()
#endif

#define VSE_ISA_COUNT_(name) +1
constexpr std::size_t kFeatureCount = 0 VSE_ISA_FEATURES(VSE_ISA_COUNT_);
#undef VSE_ISA_COUNT_

struct Features {
    std::array<Feature, kFeatureCount> list = {VSE_ISA_FEATURES(VSE_ISA_FEATURE_)};

    const Feature* find(std::string_view name) const {
        for (const Feature& f : list)
            if (name == f.name) return &f;
        return nullptr;
    }
};

const Features& features() {
    static const Features f = [] {
        VSE_ISA_READ_FEATURES();
        return Features{};
    }();
    return f;
}

// The row is this architecture's, and every feature its target string names is known and present.
bool check(const IsaRow& row) {
    if (!isa_native(row)) return false;
    std::string_view rest = row.target;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const Feature* f = features().find(rest.substr(0, comma));
        if (f == nullptr || !f->present) return false;
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    return true;
}

// The best row the dispatch may pick. A benchmark build caps it (the build option VSE_MAX_ISA, a row
// name) to measure a lower path on a processor that has a better one; the rows stay available to
// whoever asks for them by name.
#ifdef VSE_MAX_ISA
constexpr Isa kMaxIsa = [] {
    for (const IsaRow& row : kRows)
        if (std::string_view(row.name) == VSE_MAX_ISA) return row.isa;
    throw "VSE_MAX_ISA names no row";
}();
#else
constexpr Isa kMaxIsa = static_cast<Isa>(kIsaCount - 1);
#endif

struct Availability {
    bool available[kIsaCount];
    Isa best = Isa::Scalar;

    Availability() {
        for (const IsaRow& row : kRows) {
            available[isa_index(row.isa)] = check(row);
            if (available[isa_index(row.isa)] && isa_index(row.isa) <= isa_index(kMaxIsa)) best = row.isa;
        }
    }
};

const Availability& availability() {
    static const Availability a;
    return a;
}

}  // namespace

const IsaRow& isa_row(Isa isa) { return kRows[isa_index(isa)]; }

bool isa_available(Isa isa) { return availability().available[isa_index(isa)]; }

Isa best_isa() { return availability().best; }

const char* isa_fused_multiply_add_feature() { return VSE_ISA_FMA_FEATURE; }

bool has_fused_multiply_add() {
    static const bool fma = [] {
        const char* feature = isa_fused_multiply_add_feature();
        return feature != nullptr && isa_feature_present(feature);
    }();
    return fma;
}

bool isa_feature_known(const char* name) { return features().find(name) != nullptr; }

bool isa_feature_present(const char* name) {
    const Feature* f = features().find(name);
    return f != nullptr && f->present;
}

}  // namespace vse
