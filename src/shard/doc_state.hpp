// ShardState: the immutable snapshot of one index's documents.
//
// Readers load the current snapshot without locking and keep it as long as they need; writers build
// a new snapshot from the loaded one and publish it by an atomic pointer swap (AtomicShared, in
// common/atomic_shared.hpp). A published snapshot is never modified. Writers keep `total_vectors`
// up to date from the entries they replace, so a write costs O(log n) instead of a walk over every
// document; the arithmetic is modulo 2^64, which makes the running total equal to the sum
// recomputed from scratch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "shard/doc_map.hpp"

namespace vse::shard {

struct ShardState {
    std::vector<std::uint64_t> mean_doc_ids;
    std::optional<std::vector<float>> doc_means;
    DocMap docs;
    std::uint64_t doc_mean_dim = 0;
    std::uint64_t total_vectors = 0;
    std::uint32_t next_shard_id = 0;

    // Every document id, ascending.
    std::vector<std::uint64_t> doc_ids() const { return docs.ids(); }

    // A snapshot of `docs` with `total_vectors` summed over the entries and no document means.
    static std::shared_ptr<const ShardState> build(DocMap docs, std::uint32_t next_shard_id);

    // The same, for writers that already know the total.
    static std::shared_ptr<const ShardState> with_total(DocMap docs, std::uint64_t total_vectors,
                                                        std::uint32_t next_shard_id);
};

}  // namespace vse::shard
