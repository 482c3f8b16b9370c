// AtomicShared: an atomic cell holding one shared immutable value, for snapshots that readers load
// without locking while a writer replaces them.
//
// A load never waits for a writer's work, only, at most, for the pointer swap of a store under way:
// neither form below is lock-free (libstdc++ guards the swap with a lock bit, the free functions
// with a small table of mutexes), but a writer builds its value before it stores it. A loaded value
// stays alive for as long as the reader holds it, whatever is stored after.
//
// std::atomic<std::shared_ptr> where the standard library has it; LLVM's libc++ (so Apple's) does
// not, and there the older atomic free functions on a plain shared_ptr do the same work. The form
// is a template parameter so that the tests build both against one library.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace vse {

#if defined(__cpp_lib_atomic_shared_ptr)
inline constexpr bool kAtomicSharedPtr = true;
#else
inline constexpr bool kAtomicSharedPtr = false;
#endif

template <class T, bool UseAtomicSharedPtr = kAtomicSharedPtr>
class AtomicShared;

#if defined(__cpp_lib_atomic_shared_ptr)
template <class T>
class AtomicShared<T, true> {
public:
    explicit AtomicShared(std::shared_ptr<const T> v) : value_(std::move(v)) {}
    std::shared_ptr<const T> load() const { return value_.load(std::memory_order_acquire); }
    void store(std::shared_ptr<const T> v) { value_.store(std::move(v), std::memory_order_release); }

private:
    std::atomic<std::shared_ptr<const T>> value_;
};
#endif

// C++20 deprecates these functions in favour of the specialization above, which libc++ lacks.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
template <class T>
class AtomicShared<T, false> {
public:
    explicit AtomicShared(std::shared_ptr<const T> v) : value_(std::move(v)) {}
    AtomicShared(const AtomicShared&) = delete;
    AtomicShared& operator=(const AtomicShared&) = delete;
    std::shared_ptr<const T> load() const { return std::atomic_load_explicit(&value_, std::memory_order_acquire); }
    void store(std::shared_ptr<const T> v) {
        std::atomic_store_explicit(&value_, std::move(v), std::memory_order_release);
    }

private:
    std::shared_ptr<const T> value_;  // touched only through the atomic functions
};
#pragma GCC diagnostic pop

}  // namespace vse
