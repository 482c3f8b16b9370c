// Shard files: discovery, header parsing and the row readers, on files written byte by byte.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "shard/safetensors.hpp"
#include "shard/shard_dir.hpp"
#include "support/selected_rows.hpp"

namespace fs = std::filesystem;
using vse::StorageKind;
using vse::shard::MmapShard;

namespace {

// Each test gets its own temporary directory named from the process id and the test name, so
// concurrent processes and different tests never share files; it is cleared before the test and
// removed after it.
class ShardFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vse-shards-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears whatever an earlier run with the same process id and test name may have left.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes the bytes exactly as given, truncating any earlier file of that name, and returns the
    // full path that tests pass to MmapShard::open and compare in error messages. The stream is a
    // temporary, so it is flushed and closed at the end of the statement, before the path is
    // returned.
    std::string write_raw(const std::string& name, const std::string& bytes) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    // A file with the given JSON header and `data_len` data bytes of value i % 251.
    std::string write_shard(const std::string& name, const std::string& header, std::size_t data_len) {
        std::string bytes(8, '\0');
        const std::uint64_t len = header.size();
        // The 8-byte prefix holds the header length, copied in the host's byte order.
        std::memcpy(bytes.data(), &len, 8);
        bytes += header;
        // Data byte i holds i % 251, so a reader's result can be checked against its offset in the
        // data region: data byte 32 holds 32.
        for (std::size_t i = 0; i < data_len; ++i) bytes.push_back(static_cast<char>(i % 251));
        return write_raw(name, bytes);
    }

    fs::path dir_;
};

}  // namespace

TEST_F(ShardFiles, ParsesTensorTableLeniently) {
    const std::string header =
        R"({"__metadata__": {"format": "pt"},
            "embeddings": {"dtype": "F32", "shape": [10, 4], "data_offsets": [0, 160]},
            "nodtype": {"shape": [10, -1, 4.0, 4, "x"], "data_offsets": [0, 8]},
            "three": {"dtype": "U16", "shape": [1], "data_offsets": [0, 1, 2]},
            "junk_offsets": {"dtype": "U8", "shape": [2], "data_offsets": [-5, "a"]},
            "scalar": 3,
            "dup": {"dtype": "F16", "shape": [1], "data_offsets": [0, 2]},
            "dup": {"dtype": "I8", "shape": [1], "data_offsets": [0, 1]},
            "gone": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]},
            "gone": 7,
            "gone_too": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]},
            "gone_too": {"dtype": "F32", "shape": [1]},
            "last_keys": {"dtype": "F16", "dtype": 5, "shape": [1], "shape": [3, [1], {"a": [2]}, 2],
                          "data_offsets": [0, 4], "data_offsets": [[1], 8], "extra": {"shape": [9]}}})";
    auto shard = MmapShard::open(write_shard("shard_0.safetensors", header, 160));
    ASSERT_TRUE(shard.has_value()) << shard.error().message;
    const auto& s = **shard;
    // "three" drops out for having three offsets, "scalar" for not being an object, and "gone" and
    // "gone_too" because their last value is not a whole tensor.
    EXPECT_EQ(s.tensors().size(), 5u);  // embeddings, nodtype, junk_offsets, dup, last_keys
    auto expect_tensor = [&](const char* name, const char* dtype, std::vector<std::uint64_t> shape,
                             std::uint64_t begin, std::uint64_t end) {
        const auto* t = s.tensor(name);
        ASSERT_NE(t, nullptr) << name;
        EXPECT_EQ(t->dtype, dtype) << name;
        EXPECT_EQ(t->shape, shape) << name;
        EXPECT_EQ(t->data_begin, begin) << name;
        EXPECT_EQ(t->data_end, end) << name;
    };
    expect_tensor("embeddings", "F32", {10, 4}, 0, 160);
    // A missing dtype reads as F32, and only the non-negative integer entries of the shape
    // survive: of [10, -1, 4.0, 4, "x"] just 10 and 4 are kept.
    expect_tensor("nodtype", "F32", {10, 4}, 0, 8);
    EXPECT_EQ(s.tensor("three"), nullptr);
    ASSERT_NE(s.tensor("junk_offsets"), nullptr);
    // Offsets that are not unsigned integers do not reject the tensor; the begin offset reads as
    // 0.
    EXPECT_EQ(s.tensor("junk_offsets")->data_begin, 0u);
    ASSERT_NE(s.tensor("dup"), nullptr);
    // Of the two "dup" entries the later one counts.
    EXPECT_EQ(s.tensor("dup")->dtype, "I8");
    // A later value of the same name that is no tensor leaves no tensor; inside a tensor, the last
    // value of each key counts and nested containers are single, skipped elements.
    EXPECT_EQ(s.tensor("gone"), nullptr);
    EXPECT_EQ(s.tensor("gone_too"), nullptr);
    expect_tensor("last_keys", "F32", {3, 2}, 0, 8);

    // Rows 2..5 of a 10 x 16-byte tensor start 8 + header_len + 32 bytes into the file.
    auto rows = read_selected_f32(s, "embeddings", 2, 5);
    ASSERT_TRUE(rows.has_value());
    // "embeddings" is F32 of shape [10, 4], so a row is 16 bytes and rows [2, 5) are 3 rows of 4
    // floats: 12 values.
    ASSERT_EQ(rows->size(), 12u);
    std::uint8_t expect[4] = {32, 33, 34, 35};
    float first;
    // The expected float is built from the same bytes by memcpy, so the comparison holds in the
    // host's byte order without depending on which float those bits form.
    std::memcpy(&first, expect, 4);
    EXPECT_EQ(std::memcmp(&(*rows)[0], &first, 4), 0);
    // An empty row range is no error: it gives an empty span.
    auto empty = s.tensor_row_bytes("embeddings", 2, 2);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

TEST_F(ShardFiles, OpenFailures) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* message;  // prefix of the error
    };
    // A header length of all 0xFF bytes cannot fit after the 8-byte prefix; the open must report
    // an overflow rather than wrap the sum to a small offset.
    std::string huge_len(8, '\xff');
    std::string short_header(8, '\0');
    // The prefix claims 100 header bytes, but only 2 follow.
    short_header[0] = 100;
    short_header += "{}";
    std::string bad_utf8(8, '\0');
    bad_utf8[0] = 3;
    // The length 3 covers exactly "{\xff}"; byte 0xFF at index 1 of the header is not valid UTF-8.
    bad_utf8 += "{\xff}";
    std::string trailing(8, '\0');
    trailing[0] = 5;
    // The length 5 covers "{} x ", so the stray x lies inside the header after a complete value.
    trailing += "{} x ";
    auto framed = [](const std::string& header) {
        std::string bytes(8, '\0');
        const std::uint64_t len = header.size();
        std::memcpy(bytes.data(), &len, 8);
        return bytes + header;
    };
    // A tensor whose "shape" nests arrays `n` deep: n + 2 levels in all.
    auto deep_tensor = [](std::size_t n) {
        // The outer object and the tensor object add two levels, so deep_tensor(127) nests 129
        // levels, one past the limit, and deep_tensor(126) nests 128.
        return R"({"t": {"shape": )" + std::string(n, '[') + std::string(n, ']') + "}}";
    };
    const Case cases[] = {
        {"five bytes", "12345", "file too small for safetensors header"},
        {"byte-order mark", framed("\xEF\xBB\xBF{}"), "expected value at line 1 column 1"},
        {"129 nested arrays", framed(std::string(129, '[') + std::string(129, ']')), "recursion limit exceeded"},
        {"129 levels through a tensor", framed(deep_tensor(127)), "recursion limit exceeded"},
        {"empty header", framed(""), "[json.exception.parse_error"},
        {"empty", "", "file too small for safetensors header"},
        {"header_len near 2^64", huge_len + "{}", "safetensors header overflows file"},
        {"header past the end", short_header, "safetensors header overflows file"},
        {"invalid utf-8", bad_utf8, "invalid utf-8 sequence of 1 bytes from index 1"},
        {"trailing garbage", trailing, "[json.exception.parse_error"},
    };
    for (const Case& c : cases) {
        // Every case rewrites the same file name; write_raw truncates it, so no bytes of an
        // earlier case remain.
        auto r = MmapShard::open(write_raw("f.safetensors", c.bytes));
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error().kind, StorageKind::InvalidData) << c.what;
        EXPECT_TRUE(r.error().message.starts_with(c.message)) << c.what << ": " << r.error().message;
    }
    // 128 levels of nesting are accepted.
    for (const std::string& header : {std::string(128, '[') + std::string(128, ']'), deep_tensor(126)}) {
        auto r = MmapShard::open(write_raw("deep.safetensors", framed(header)));
        ASSERT_TRUE(r.has_value()) << r.error().message;
        // Neither header yields a tensor: a bare array is no table, and "t" has no data_offsets.
        EXPECT_TRUE((*r)->tensors().empty());
    }
    // Trailing white space after the value is fine; a non-object header gives an empty table.
    std::string ws(8, '\0');
    // 9 is the length of "[1,2] \t\r\n": five bytes of value and four of white space.
    ws[0] = 9;
    ws += "[1,2] \t\r\n";
    auto r = MmapShard::open(write_raw("ws.safetensors", ws));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_TRUE((*r)->tensors().empty());
    auto missing = read_selected_f32(**r, "embeddings", 0, 1);
    ASSERT_FALSE(missing.has_value());
    // A tensor absent from the table is NotFound, kept apart from InvalidData so callers can tell
    // a missing name from a broken file.
    EXPECT_EQ(missing.error().kind, StorageKind::NotFound);
    EXPECT_EQ(missing.error().message, "tensor 'embeddings' not found in " + (dir_ / "ws.safetensors").string());
}

// The data region is 200 bytes. Row size is the tensor's byte length over its first dimension:
// "uneven" has 155 / 10, which does not divide; "six" has one 6-byte row, not a multiple of 4;
// "past_end" has 400 / 4 = 100-byte rows, so row 0 ends at 100 inside the file while row 3 spans
// [300, 400) past it.
TEST_F(ShardFiles, RowReaderFailures) {
    const std::string header =
        R"({"noshape": {"dtype": "F32", "data_offsets": [0, 16]},
            "zero": {"dtype": "F32", "shape": [0, 4], "data_offsets": [0, 16]},
            "uneven": {"dtype": "F32", "shape": [10], "data_offsets": [0, 155]},
            "half": {"dtype": "F16", "shape": [2], "data_offsets": [0, 4]},
            "six": {"dtype": "F32", "shape": [1], "data_offsets": [0, 6]},
            "centroid_codes": {"dtype": "U16", "shape": [3], "data_offsets": [0, 9]},
            "past_end": {"dtype": "F32", "shape": [4], "data_offsets": [0, 400]},
            "reversed": {"dtype": "F32", "shape": [1], "data_offsets": [16, 8]},
            "wraps": {"dtype": "F32", "shape": [1], "data_offsets": [0, 18446744073709551615]}})";
    auto shard = MmapShard::open(write_shard("shard_0.safetensors", header, 200));
    ASSERT_TRUE(shard.has_value()) << shard.error().message;
    const auto& s = **shard;
    struct Case {
        const char* tensor;
        std::uint64_t start, end;
        StorageKind kind;
        const char* message;
    };
    const Case cases[] = {
        {"noshape", 0, 1, StorageKind::InvalidData, "tensor has empty shape"},
        {"zero", 0, 0, StorageKind::InvalidData, "tensor has 0 rows"},
        {"uneven", 0, 1, StorageKind::InvalidData, "data size 155 not evenly divisible by 10 rows"},
        {"six", 3, 2, StorageKind::InvalidInput, "row range [3, 2) out of bounds for 1 rows"},
        {"six", 0, 2, StorageKind::InvalidInput, "row range [0, 2) out of bounds for 1 rows"},
        {"six", 0, 1, StorageKind::InvalidData, "raw bytes not aligned to f32"},
        {"half", 0, 1, StorageKind::InvalidData, "read_selected_f32 requires F32 dtype, got 'F16'"},
        {"past_end", 0, 1, StorageKind::InvalidData, ""},  // row 0 ends inside the file
        {"past_end", 3, 4, StorageKind::UnexpectedEof, "slice extends beyond mmap"},
        {"reversed", 0, 1, StorageKind::InvalidData, "tensor 'reversed' data_offsets [16, 8] are reversed"},
        {"wraps", 0, 1, StorageKind::InvalidData,
         "tensor 'wraps' data_offsets [0, 18446744073709551615] overflow the file offset range"},
    };
    for (const Case& c : cases) {
        auto r = read_selected_f32(s, c.tensor, c.start, c.end);
        // An empty expected message marks a case that must succeed.
        if (std::string(c.message).empty()) {
            EXPECT_TRUE(r.has_value()) << c.tensor;
            continue;
        }
        ASSERT_FALSE(r.has_value()) << c.tensor << " " << c.start;
        EXPECT_EQ(r.error().kind, c.kind) << c.tensor;
        EXPECT_EQ(r.error().message, c.message);
    }
    // "centroid_codes" is 9 bytes over 3 rows, so its rows are 3 bytes each and the 9 bytes of
    // rows [0, 3) cannot be read as u16 values.
    auto codes = read_selected_u16(s, 0, 3);
    ASSERT_FALSE(codes.has_value());
    EXPECT_EQ(codes.error().message, "raw bytes not aligned to u16");
}

TEST_F(ShardFiles, DiscoveryStopsAtFirstMissingIdAndSkipsBadFiles) {
    const std::string ok = R"({"embeddings": {"dtype": "F32", "shape": [1, 1], "data_offsets": [0, 4]}})";
    write_shard("shard_0.safetensors", ok, 4);
    write_raw("shard_1.safetensors", "12345");
    write_shard("shard_2.safetensors", ok, 4);
    ASSERT_EQ(::mkfifo((dir_ / "shard_3.safetensors").c_str(), 0666), 0);  // opening it must not wait for a writer
    write_shard("shard_4.safetensors", ok, 4);
    write_shard("shard_6.safetensors", ok, 4);
    ::alarm(10);  // a discovery that blocks on the FIFO ends the test instead of hanging it
    // Returns the opened shards keyed by id and the first id that has no file.
    auto [map, next] = vse::shard::discover_shards(dir_.string());
    ::alarm(0);
    // Ids 0 to 4 all have files, including the too-short shard_1 and the FIFO shard_3, which are
    // skipped without ending the scan; the missing shard_5 ends it, so shard_6 is never reached.
    EXPECT_EQ(next, 5u);
    EXPECT_EQ(map.size(), 3u);
    EXPECT_TRUE(map.count(0) && map.count(2) && map.count(4));
    EXPECT_EQ(map.count(6), 0u);
    EXPECT_EQ(map.at(2)->path(), (dir_ / "shard_2.safetensors").string());
    // Opening the FIFO directly fails at once with a message naming the path instead of blocking
    // on it.
    auto fifo = MmapShard::open((dir_ / "shard_3.safetensors").string());
    ASSERT_FALSE(fifo.has_value());
    EXPECT_EQ(fifo.error().message, (dir_ / "shard_3.safetensors").string() + " is not a regular file");
}

// Opening costs one pass over the header: a large table must not take time quadratic in its size.
TEST_F(ShardFiles, LargeHeaderParsesInLinearTime) {
    // The tensors' data ranges lie back to back, 16 bytes each, so the data written below (16 *
    // kTensors bytes) covers every one of them.
    constexpr int kTensors = 200000;
    std::string header = "{";
    for (int i = 0; i < kTensors; ++i) {
        if (i) header += ",";
        header += fmt::format(R"("t{}": {{"dtype": "F32", "shape": [1, 4], "data_offsets": [{}, {}]}})", i, 16 * i,
                              16 * i + 16);
    }
    header += "}";
    const std::string path = write_shard("shard_0.safetensors", header, 16 * kTensors);
    // Only the open is timed, not the writing of the file.
    const auto start = std::chrono::steady_clock::now();
    auto shard = MmapShard::open(path);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(shard.has_value()) << shard.error().message;
    EXPECT_EQ((*shard)->tensors().size(), std::size_t{kTensors});
    // Checking the last tensor's offset, 16 * 199999 = 3199984, shows the whole table was read and
    // indexed by name.
    EXPECT_EQ((*shard)->tensor("t199999")->data_begin, 16u * 199999);
    // A quadratic parse takes over ten minutes on this input. A linear one takes a third of a second
    // in an optimised build and about five in this unoptimised, sanitized one: the bound leaves room
    // for a loaded machine.
    EXPECT_LT(seconds, 60.0) << "header of " << header.size() << " bytes";
}
