// The graph snapshot: a built graph as the one binary payload `graph.bin`,
// bound to one corpus ID, corpus generation and schema hash.
//
// Little-endian throughout. After the magic "OMGS", the format version
// (u32, 1), the corpus ID, the generation (u64) and the 32-byte schema hash
// come the nodes in NodeId order, the edges in edge order with their full
// provenance, the queryable fields, the property postings, the chunk
// projections (non-empty ones only, by node ordinal) and the diagnostics,
// and nothing after. Every list is a u32 count, at most
// kSnapshotCountCap, then its entries; every string a u32 byte length, then
// UTF-8. The adjacency indexes are not stored: decoding rebuilds them.
//
// Stored edges carry their relationship, provenance record and source field
// in full; in memory these follow from the edge's rule. The decoder maps
// each edge back onto its rule and refuses one whose fields disagree with
// it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/corpus/corpus_index.h"
#include "graph/builder.h"
#include "graph/graph_error.h"
#include "graph/schema.h"
#include "graph/storage.h"

namespace orrimund::graph {

inline constexpr uint32_t kSnapshotFormatVersion = 1;
// The most entries a stored list, and the most bytes a stored string, may
// claim before anything is read.
inline constexpr uint32_t kSnapshotCountCap = 10'000'000;

// What a save writes: schema.json, graph.bin and the hash that binds them.
struct GraphSnapshotPayload {
  std::string schema_bytes;  // the canonical schema bytes
  std::string payload;       // graph.bin
  SchemaHash schema_hash;    // BLAKE3 of schema_bytes, also in the payload header
};

// Writes the storage built from `schema` (canonicalised here, so any order
// of it will do) for the corpus state it was built from. Fails with
// InvalidSnapshot, writing nothing, when the payload could not be read
// back: a list longer than kSnapshotCountCap ("node count 10000001 exceeds
// safety cap 10000000"), a property string longer than 1 MiB ("property
// string length N exceeds 1048576 bytes"), or a storage whose edge rules are
// not the canonical schema's ("graph storage rules do not match the
// canonical schema"). Schema validation errors pass through.
GraphExpected<GraphSnapshotPayload> encode_snapshot(const GraphStorage& storage,
                                                    const GraphSchema& schema,
                                                    const CorpusId& corpus_id,
                                                    GenerationId generation);
GraphExpected<GraphSnapshotPayload> encode_snapshot(const GraphEngine& engine,
                                                    const CorpusId& corpus_id,
                                                    GenerationId generation);

// Reads a saved graph back for `core`, the active corpus it must belong to.
// `schema_bytes` are the stored canonical schema bytes and `declared_hash`
// the hash the manifest records for them. Checks, first failure first: the
// schema bytes are canonical (their errors pass through) and hash to
// `declared_hash`; the payload's structure, with every count, length and
// ordinal checked before use (IncompatibleVersion for a format version
// other than 1, InvalidSnapshot for everything else); that the payload's
// schema hash, corpus ID and generation are the schema's and the core's;
// then validate_storage. Never reads outside `payload` and never reserves
// more entries than its remaining bytes could hold.
GraphExpected<GraphEngine> decode_snapshot(const CorpusIndex& core, std::string_view schema_bytes,
                                           const SchemaHash& declared_hash,
                                           std::string_view payload);

// Whether a storage fits the canonical schema and the corpus state it claims
// to come from: the schema validates; the queryable fields are the schema's;
// every record node's record exists with the node type its record type maps
// to; every chunk node's identity resolves in `core` under the schema's
// chunk node type; every edge's relationship is declared; every projected
// chunk ID is live in `core`. Failures are InvalidSnapshot, except the
// schema's own (InvalidSchema) and the chunk ID check (the core's error).
GraphStatus validate_storage(const CorpusIndex& core, const GraphSchema& schema,
                             const GraphStorage& storage);

}  // namespace orrimund::graph
