// The snapshot cell in both of its forms, whichever the library picks for the build: the
// std::atomic<std::shared_ptr> one where the library has it, and the free functions everywhere.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/atomic_shared.hpp"

namespace vse {
namespace {

// A value whose halves must agree: a reader that saw a torn or freed value would find them apart.
struct Value {
    std::uint64_t n;
    std::uint64_t check;
    explicit Value(std::uint64_t v) : n(v), check(~v * 0x9E3779B97F4A7C15u) {}
    bool whole() const { return check == ~n * 0x9E3779B97F4A7C15u; }
};

template <class Cell>
class AtomicSharedTest : public testing::Test {};

#if defined(__cpp_lib_atomic_shared_ptr)
using Forms = testing::Types<AtomicShared<Value, true>, AtomicShared<Value, false>>;
#else
using Forms = testing::Types<AtomicShared<Value, false>>;
#endif
struct FormName {
    template <class Cell>
    static std::string GetName(int) {
        return std::is_same_v<Cell, AtomicShared<Value, false>> ? "free_functions" : "atomic_shared_ptr";
    }
};
TYPED_TEST_SUITE(AtomicSharedTest, Forms, FormName);

// A reader keeps what it loaded alive after a store replaces it; the cell lets go of it then.
TYPED_TEST(AtomicSharedTest, LoadedValueOutlivesItsReplacement) {
    auto first = std::make_shared<const Value>(1);
    std::weak_ptr<const Value> watch = first;
    TypeParam cell(std::move(first));
    std::shared_ptr<const Value> held = cell.load();
    cell.store(std::make_shared<const Value>(2));
    EXPECT_EQ(cell.load()->n, 2u);
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(held->n, 1u);
    held.reset();
    EXPECT_TRUE(watch.expired());
}

// Readers racing one writer see only whole values, in the order they were stored (ASan and TSan
// builds also see any use of a value freed under a reader).
TYPED_TEST(AtomicSharedTest, ReadersSeeWholeValuesInOrder) {
    constexpr std::uint64_t kStores = 20000;
    TypeParam cell(std::make_shared<const Value>(0));
    std::atomic<bool> done{false};
    std::atomic<int> faults{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            std::uint64_t last = 0;
            while (!done.load(std::memory_order_acquire)) {
                const std::shared_ptr<const Value> v = cell.load();
                if (!v->whole() || v->n < last) faults.fetch_add(1);
                last = v->n;
            }
        });
    }
    for (std::uint64_t n = 1; n <= kStores; ++n) cell.store(std::make_shared<const Value>(n));
    done.store(true, std::memory_order_release);
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(cell.load()->n, kStores);
}

}  // namespace
}  // namespace vse
