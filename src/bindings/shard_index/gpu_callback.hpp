// The Python `gpu_score_fn` as the core sees it: a plain batch scorer over native buffers.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/gil.hpp"
#include "shard/scoring/search.hpp"

namespace vse::bindings::shard_index {

// A scorer that calls `callable(query, docs, doc_ids, offsets)` and returns one score per id. It
// runs only inside `released`, on the thread that released the GIL, and takes the GIL back with
// that thread's own state for the call. Every failure, whatever it is, scores every document -inf
// and leaves no exception pending. `callable` is borrowed: the caller keeps it alive while the
// scorer may run.
shard::BatchScorer gpu_scorer(PyObject* callable, const py::ReleaseGil& released);

}  // namespace vse::bindings::shard_index
