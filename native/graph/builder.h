// Turns one corpus generation and a graph schema into a GraphStorage:
// records and active chunks become nodes, reference fields become typed
// edges with provenance, chunks get ownership edges, and the property
// index, queryable fields and chunk projections are derived. A pure
// function of its inputs: the same corpus and canonical schema always give
// an equal storage, whatever order the records were written in.
#pragma once

#include <memory>

#include "core/corpus/corpus_index.h"
#include "graph/graph_error.h"
#include "graph/schema.h"
#include "graph/storage.h"

namespace orrimund::graph {

// Builds the storage, all or nothing: the first failure is returned.
GraphExpected<GraphStorage> build_graph(const CorpusIndex& corpus, const GraphSchema& schema);

// A storage and the canonical schema it was built from. The storage is
// shared with the query results that refer into it.
struct GraphEngine {
  GraphSchema schema;
  std::shared_ptr<const GraphStorage> storage;

  // Canonicalises the schema (its validation errors pass through), then
  // builds the storage from it.
  static GraphExpected<GraphEngine> build(const CorpusIndex& corpus, const GraphSchema& schema);
};

}  // namespace orrimund::graph
