// A shard's rows copied out as values, for the C++ tests and the fuzz harnesses: the module itself
// reads rows in place (MmapShard::tensor_row_bytes, code_row_bytes), so these copies live here.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/storage_error.hpp"
#include "shard/file_names.hpp"
#include "shard/safetensors.hpp"

namespace vse::shard {

namespace selected_rows_detail {

template <class T>
std::expected<std::vector<T>, StorageError> copied(std::expected<std::span<const std::uint8_t>, StorageError> bytes) {
    if (!bytes) return std::unexpected(bytes.error());
    std::vector<T> out(bytes->size() / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), bytes->data(), out.size() * sizeof(T));
    return out;
}

}  // namespace selected_rows_detail

// Rows [row_start, row_end) of tensor `name` as float32 values: the tensor_row_bytes failures,
// then "read_selected_f32 requires F32 dtype, got '{}'" and "raw bytes not aligned to f32".
inline std::expected<std::vector<float>, StorageError> read_selected_f32(const MmapShard& shard, std::string_view name,
                                                                         std::uint64_t row_start,
                                                                         std::uint64_t row_end) {
    const TensorInfo* t = shard.tensor(name);
    if (t != nullptr && t->dtype != "F32")
        return std::unexpected(StorageError{
            StorageKind::InvalidData, fmt::format("read_selected_f32 requires F32 dtype, got '{}'", t->dtype)});
    auto bytes = shard.tensor_row_bytes(name, row_start, row_end);
    if (bytes && bytes->size() % sizeof(float) != 0)
        return std::unexpected(StorageError{StorageKind::InvalidData, "raw bytes not aligned to f32"});
    return selected_rows_detail::copied<float>(bytes);
}

// The same rows of "centroid_codes" as uint16 values, by the rules of code_row_bytes.
inline std::expected<std::vector<std::uint16_t>, StorageError> read_selected_u16(const MmapShard& shard,
                                                                                 std::uint64_t row_start,
                                                                                 std::uint64_t row_end) {
    const TensorInfo* t = shard.tensor(kCentroidCodesTensor);
    return selected_rows_detail::copied<std::uint16_t>(
        t != nullptr ? shard.code_row_bytes(*t, row_start, row_end)
                     : shard.tensor_row_bytes(kCentroidCodesTensor, row_start, row_end));
}

}  // namespace vse::shard
