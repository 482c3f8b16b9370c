/*
 * Turns the core's batch-scoring request into a call of a Python callable and back. gpu_scorer
 * wraps a borrowed callable in a BatchScorer lambda; the lambda checks the row buffers against
 * dim, takes the GIL back through the given ReleaseGil and hands off to call. call turns the query
 * and document rows into (rows, dim) float32 arrays that take over the buffers, the ids into a
 * list of ints and the ranges into a list of (start, end) tuples, then calls the callable with
 * these four and reads back one float per id. A failed conversion, call or size check, or a
 * std::exception, ends as -inf for every id.
 */
#include "bindings/shard_index/gpu_callback.hpp"

#include <cmath>
#include <exception>
#include <optional>

#include "python/convert.hpp"
#include "python/error.hpp"
#include "python/gil.hpp"
#include "python/ndarray.hpp"

namespace vse::bindings::shard_index {

namespace {

using py::Ref;

// A (rows, dim) float32 array that takes over `values`; (0, 0) when there are no rows.
Result<Ref> rows_array(shard::ScorerRows&& values, std::uint64_t dim) {
    // The lambda checked that dim is nonzero and divides the size, so this is exact: 256 floats at
    // dim 128 give a (2, 128) array, and an empty buffer gives (0, 0).
    const std::uint64_t rows = values.size() / dim;
    const std::int64_t dims[2] = {static_cast<std::int64_t>(rows), rows == 0 ? 0 : static_cast<std::int64_t>(dim)};
    return py::array_adopt(py::DType::F32, std::move(values), dims);
}

// PyList_SET_ITEM steals the pair's reference, hence release(); a failure partway returns early
// and the partly filled list is dropped with its Ref.
Result<Ref> offsets_list(std::span<const shard::RowRange> ranges) {
    VSE_TRY(Ref list, py::checked(PyList_New(static_cast<Py_ssize_t>(ranges.size()))));
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        VSE_TRY(Ref start, py::int_from_u64(ranges[i].first));
        VSE_TRY(Ref end, py::int_from_u64(ranges[i].second));
        VSE_TRY(Ref pair, py::checked(PyTuple_Pack(2, start.get(), end.get())));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair.release());
    }
    return list;
}

// The four arguments are passed positionally, with no keyword names.
Result<std::vector<float>> call(PyObject* callable, shard::ScorerRows query, shard::ScorerRows docs,
                                std::span<const std::uint64_t> ids, std::span<const shard::RowRange> ranges,
                                std::uint64_t dim) {
    VSE_TRY(Ref q, rows_array(std::move(query), dim));
    VSE_TRY(Ref d, rows_array(std::move(docs), dim));
    VSE_TRY(Ref id_list, py::int_list_from_u64(ids));
    VSE_TRY(Ref offsets, offsets_list(ranges));
    PyObject* argv[4] = {q.get(), d.get(), id_list.get(), offsets.get()};
    VSE_TRY(Ref answer,
            py::checked(py::interpreter_call([&] { return PyObject_Vectorcall(callable, argv, 4, nullptr); })));
    // A sequence (not a str) of numbers.
    VSE_TRY(std::vector<float> scores, py::to_vec_f32(answer.get(), "scores"));
    // A count that differs from the ids is an error with no text; it never reaches Python, since
    // the scorer clears it and scores -inf.
    if (scores.size() != ids.size()) return std::unexpected(Error{Exc::Value, {}});
    return scores;
}

}  // namespace

// `released` is captured by reference, so the scorer must not be called after that ReleaseGil is
// gone.
shard::BatchScorer gpu_scorer(PyObject* callable, const py::ReleaseGil& released) {
    return [callable, &released](shard::ScorerRows query, shard::ScorerRows docs,
                                 std::span<const std::uint64_t> ids, std::span<const shard::RowRange> ranges,
                                 std::uint64_t dim) {
        std::optional<std::vector<float>> scores;
        // Buffers that are not whole multiples of dim, or a dim of 0 (which would divide by zero
        // in rows_array), skip the call and fall through to the -inf scores.
        if (dim != 0 && query.size() % dim == 0 && docs.size() % dim == 0) {
            // The GIL is held from here through the PyErr_Clear below and given up again at the
            // end of this block.
            py::RegainGil gil(released);
            try {
                auto r = call(callable, std::move(query), std::move(docs), ids, ranges, dim);
                if (r) scores = std::move(*r);
            } catch (const std::exception&) {  // out of memory building the arguments or the scores
            }
            // A failing callback raises nothing: its exception is dropped here, unprinted.
            PyErr_Clear();
        }
        // For example, 3 ids and a failed call give {-inf, -inf, -inf}, so the result always has
        // ids.size() entries.
        if (!scores) scores.emplace(ids.size(), -INFINITY);
        return std::move(*scores);
    };
}

}  // namespace vse::bindings::shard_index
