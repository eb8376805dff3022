// The record batches the graph builders take: reading them from JSON, and
// the add() and upsert_record() bodies that write them. All functions
// require the interpreter lock.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/retrieval/retrieval_batch_json.h"
#include "graph/graph_error.h"
#include "python/batch_embedding_rows.h"
#include "python/borrow.h"
#include "python/errors.h"
#include "python/from_python.h"
#include "python/to_python.h"

namespace orrimund::python {

// The batches of a records text, whose chunks may leave out "embedding",
// or ValueError "invalid graph records: {}".
std::vector<RetrievalRecordBatch> read_graph_batches(std::string_view text);

// The single batch of an upsert_record text, which must have no chunks:
// ValueError "expected exactly one graph record; received {}" or
// "progressive graph records must not include public chunks" otherwise.
RetrievalRecordBatch read_progressive_batch(std::string_view text);

// Whether a builder's chunks must carry embeddings or must not.
enum class GraphChunkEmbeddings { Forbidden, Required };

// The ValueError message for the first chunk of `batch` that breaks `rule`,
// or nothing.
std::optional<std::string> chunk_embedding_fault(const RetrievalRecordBatch& batch,
                                                 GraphChunkEmbeddings rule);

// add(records_json, embeddings=...) of a graph builder whose instance state
// `object` has a BorrowFlag `flag` and an optional `builder`: reads the
// batches (JSON errors first); with `rows`, gives the chunks their rows
// (assign_embedding_rows; its faults are ValueErrors raised before anything
// is written); refuses a consumed builder with RuntimeError `consumed`;
// then, without the interpreter lock, checks each batch against `rule` and
// writes it with upsert(builder, batch), which returns its chunk IDs or a
// GraphError. The first failure stops the walk and is raised; the batches
// before it stay written. Returns each batch's chunk IDs.
template <typename Object, typename Upsert>
PyObject* add_graph_batches(Object& object, std::string_view text, const EmbeddingRows* rows,
                            const char* consumed, GraphChunkEmbeddings rule, Upsert&& upsert) {
  ExclusiveBorrow borrow(object.flag);
  std::vector<RetrievalRecordBatch> batches = read_graph_batches(text);
  if (rows != nullptr) {
    const std::optional<std::string> fault =
        without_interpreter_lock([&] { return assign_embedding_rows(batches, *rows); });
    if (fault)
      raise_error(PyExc_ValueError, *fault);
  }
  if (!object.builder)
    raise_error(PyExc_RuntimeError, consumed);
  std::optional<std::string> refused;
  std::optional<graph::GraphError> failure;
  std::vector<std::vector<uint64_t>> written;
  without_interpreter_lock([&] {
    written.reserve(batches.size());
    for (RetrievalRecordBatch& batch : batches) {
      refused = chunk_embedding_fault(batch, rule);
      if (refused)
        return 0;
      graph::GraphExpected<std::vector<uint64_t>> ids = upsert(*object.builder, batch);
      if (!ids) {
        failure.emplace(std::move(ids).error());
        return 0;
      }
      written.push_back(std::move(*ids));
    }
    return 0;
  });
  if (refused)
    raise_error(PyExc_ValueError, *refused);
  if (failure)
    raise_graph_error(*failure);
  nanobind::list result;
  for (const std::vector<uint64_t>& ids : written)
    result.append(chunk_ids_to_py(ids));
  return result.release().ptr();
}

// upsert_record(record_json, ...) of such a builder: reads the one batch
// (read_progressive_batch), refuses a consumed builder, writes it with
// upsert(builder, batch) without the interpreter lock and returns its chunk
// IDs.
template <typename Object, typename Upsert>
PyObject* upsert_progressive_batch(Object& object, std::string_view text, const char* consumed,
                                   Upsert&& upsert) {
  ExclusiveBorrow borrow(object.flag);
  RetrievalRecordBatch batch = read_progressive_batch(text);
  if (!object.builder)
    raise_error(PyExc_RuntimeError, consumed);
  auto ids = without_interpreter_lock([&] { return upsert(*object.builder, batch); });
  return chunk_ids_to_py(graph_value_or_raise(std::move(ids))).release().ptr();
}

}  // namespace orrimund::python
