/*
 * Reads safetensors shard files through a read-only mapping and hands out bounded byte slices of
 * tensor rows. open() maps the file, checks the header length against the file size and parses the
 * JSON tensor table; the row readers then check each tensor's offsets, row count and requested row
 * range before returning a span into the mapping. Every span borrows the mapping, so it stays
 * valid only while the shard is held.
 */
#include "shard/safetensors.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "common/checked.hpp"
#include "common/coding.hpp"
#include "shard/file_names.hpp"

namespace vse::shard {

// The layout's integers are little-endian and are read as the host lays them out, so only
// little-endian hosts compile this file.
static_assert(std::endian::native == std::endian::little, "shard files are read in host byte order");

namespace {

StorageError invalid_data(std::string msg) { return StorageError{StorageKind::InvalidData, std::move(msg)}; }

}  // namespace

std::expected<std::shared_ptr<const MmapShard>, StorageError> MmapShard::open(const std::string& path) {
    auto mapped = MappedFile::open(path);
    if (!mapped) return std::unexpected(mapped.error());
    const std::uint64_t size = mapped->size();
    // Eight bytes are needed for the length field, and this check also keeps `size - 8` below from
    // wrapping.
    if (size < 8) return std::unexpected(invalid_data("file too small for safetensors header"));
    const std::uint64_t header_len = get_u64(mapped->data());
    // Written as a subtraction because `header_len + 8 > size` could wrap: a header_len of 2^64 -
    // 4 would add up to 4 and pass.
    if (header_len > size - 8) return std::unexpected(invalid_data("safetensors header overflows file"));

    const std::string_view text(reinterpret_cast<const char*>(mapped->data() + 8), header_len);
    auto tensors = parse_tensor_table(text);
    if (!tensors) return std::unexpected(tensors.error());
    // The constructor is private, so the shard is built with `new` here rather than through
    // std::make_shared.
    return std::shared_ptr<const MmapShard>(new MmapShard(path, std::move(*mapped), header_len, std::move(*tensors)));
}

// Null when the table has no tensor of that name.
const TensorInfo* MmapShard::tensor(std::string_view name) const {
    auto it = tensors_.find(name);
    return it == tensors_.end() ? nullptr : &it->second;
}

std::expected<std::span<const std::uint8_t>, StorageError> MmapShard::tensor_row_bytes(std::string_view name,
                                                                                       std::uint64_t row_start,
                                                                                       std::uint64_t row_end) const {
    const TensorInfo* t = tensor(name);
    // A missing tensor is reported as NotFound, apart from the InvalidData errors of the overload
    // below.
    if (t == nullptr)
        return std::unexpected(StorageError{StorageKind::NotFound, fmt::format("tensor '{}' not found in {}", name, path_)});
    return tensor_row_bytes(*t, name, row_start, row_end);
}

std::expected<std::span<const std::uint8_t>, StorageError> MmapShard::tensor_row_bytes(const TensorInfo& info,
                                                                                       std::string_view name,
                                                                                       std::uint64_t row_start,
                                                                                       std::uint64_t row_end) const {
    const TensorInfo* t = &info;
    if (t->shape.empty()) return std::unexpected(invalid_data("tensor has empty shape"));
    const std::uint64_t rows = t->shape[0];
    // Zero rows would divide by zero at the row_bytes step.
    if (rows == 0) return std::unexpected(invalid_data("tensor has 0 rows"));

    // Absolute offsets: data offset + 8 + header_len, none of which may wrap.
    const CheckedSize begin_at = checked_add(t->data_begin, 8 + header_len_);
    const CheckedSize end_at = checked_add(t->data_end, 8 + header_len_);
    if (!begin_at || !end_at)
        return std::unexpected(invalid_data(fmt::format("tensor '{}' data_offsets [{}, {}] overflow the file offset range",
                                                        name, t->data_begin, t->data_end)));
    const std::uint64_t begin = *begin_at, end = *end_at;
    if (end < begin)
        return std::unexpected(
            invalid_data(fmt::format("tensor '{}' data_offsets [{}, {}] are reversed", name, t->data_begin, t->data_end)));

    const std::uint64_t size = end - begin;
    const std::uint64_t row_bytes = size / rows;
    // A data size must split into whole rows: 12 bytes over 3 rows gives 4 bytes a row, but 12
    // bytes over 5 rows gives 2, and 2 * 5 != 12 fails.
    if (row_bytes * rows != size)
        return std::unexpected(invalid_data(fmt::format("data size {} not evenly divisible by {} rows", size, rows)));
    // Errors in the header's data come before this range check. An empty range with row_start ==
    // row_end is accepted and yields an empty span.
    if (row_end > rows || row_start > row_end)
        return std::unexpected(StorageError{
            StorageKind::InvalidInput,
            fmt::format("row range [{}, {}) out of bounds for {} rows", row_start, row_end, rows)});
    // row_end <= rows, so row_end * row_bytes <= size and begin + that <= end: no wrap from here on.
    const std::uint64_t byte_end = begin + row_end * row_bytes;
    // The header can place offsets past the end of the file. Only the end is checked, because
    // byte_start <= byte_end.
    if (byte_end > map_.size())
        return std::unexpected(StorageError{StorageKind::UnexpectedEof, "slice extends beyond mmap"});
    const std::uint64_t byte_start = begin + row_start * row_bytes;
    return std::span<const std::uint8_t>(map_.data() + byte_start, static_cast<std::size_t>(byte_end - byte_start));
}

std::expected<std::span<const std::uint8_t>, StorageError> MmapShard::code_row_bytes(const TensorInfo& t,
                                                                                     std::uint64_t row_start,
                                                                                     std::uint64_t row_end) const {
    // The dtype is checked before any bytes are read. The tensor name passed on only labels
    // errors.
    if (t.dtype != "U16")
        return std::unexpected(invalid_data(fmt::format("read_selected_u16 requires U16 dtype, got '{}'", t.dtype)));
    auto bytes = tensor_row_bytes(t, kCentroidCodesTensor, row_start, row_end);
    // The size check runs only on a successful read; a failed read is passed through unchanged.
    if (bytes && bytes->size() % 2 != 0) return std::unexpected(invalid_data("raw bytes not aligned to u16"));
    return bytes;
}

}  // namespace vse::shard
