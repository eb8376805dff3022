// The corpus snapshot: a corpus as one compact JSON object with the members
// "corpus_id", "generation", "record_store", "chunk_identities", "chunks"
// and "next_chunk_id", in that order.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/corpus/corpus_index.h"

namespace orrimund {

// Validates the corpus first and refuses to write one that fails. Errors are
// InvalidFormat ("could not encode canonical corpus snapshot: ...").
Result<std::string> corpus_snapshot_bytes(const CorpusIndex& corpus);

// Parses, rebuilds and validates a snapshot. The stored "next_chunk_id" is
// not trusted: the loaded corpus continues after its largest chunk ID.
// Never crashes on malformed input; every fault is an error.
Result<CorpusIndex> corpus_from_snapshot_bytes(std::string_view bytes);

}  // namespace orrimund
