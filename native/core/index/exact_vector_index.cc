/*
 * Keeps a CorpusIndex (chunk rows, records, versions, chunk identities) and a RetrievalIndex
 * (encoded vectors, metadata filter index, optional BM25) aligned by row, so that offset N in the
 * chunk list is also vector row N and metadata index row N. Upserts run every check first, then
 * tombstone the record's old rows, append the new rows to each structure in turn and advance the
 * generation. Searches encode the query (unit length under Cosine) and take candidate rows from
 * the metadata index, the active offsets or a caller's scope. Those rows are scored exhaustively
 * into a top-k, one query at a time or block by block for a batch. compact builds every structure
 * anew from the live rows before installing any.
 */
#include "core/index/exact_vector_index.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <type_traits>
#include <variant>

#include "core/base/saturating.h"
#include "core/model/score_order.h"
#include "core/vector/batch_scorer.h"
#include "core/vector/int8_dot.h"

namespace orrimund {
namespace {

// A document's metadata as record fields: keys must be field names;
// timestamps become their milliseconds.
Result<RecordMap> document_fields(const MetadataMap& metadata) {
  RecordMap fields;
  for (const auto& [key, value] : metadata) {
    // A key that is not a valid field name fails the whole conversion, and upsert_document with
    // it.
    ORRIMUND_ASSIGN_OR_RETURN(FieldName name, FieldName::create(std::string_view(key)));
    RecordValue field;
    switch (value.kind()) {
      case MetadataKind::String:
        field = RecordValue::string(value.as_string());
        break;
      case MetadataKind::Integer:
      // Integers and timestamps both become i64 fields, so the record no longer tells them apart.
      case MetadataKind::TimestampMillis:
        field = RecordValue::i64(value.as_int64());
        break;
      case MetadataKind::Float:
        field = RecordValue::f64(value.as_float());
        break;
      case MetadataKind::Boolean:
        field = RecordValue::boolean(value.as_boolean());
        break;
    }
    fields.insert_or_assign(std::move(name), std::move(field));  // keys arrive in order
  }
  return fields;
}

// Whether the metadata index's candidate rows for `filter` are exactly the
// live rows that `matches` accepts, so that they need no second look. The
// index holds only live rows and keys strings, integers, timestamps and
// booleans verbatim, so equality and presence tests on them, and And / Or of
// such tests, come out exact. Floats (signed zeros, NaN, infinities) and
// ranges (integers compared as doubles, bounds the index cannot use) are
// checked row by row.
bool answered_exactly(const Filter& filter) {
  // Float is the one kind the index does not key verbatim.
  auto verbatim = [](const MetadataValue& value) { return value.kind() != MetadataKind::Float; };
  return std::visit(
      [&](const auto& node) -> bool {
        using Node = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<Node, filter::Equals> ||
                      std::is_same_v<Node, filter::NotEquals>) {
          return verbatim(node.value);
        } else if constexpr (std::is_same_v<Node, filter::In>) {
          return std::ranges::all_of(node.values, verbatim);
        } else if constexpr (std::is_same_v<Node, filter::Exists>) {
          return true;
        } else if constexpr (std::is_same_v<Node, filter::And> ||
                             std::is_same_v<Node, filter::Or>) {
          // An And or Or is exact only when all its children are: And(Equals on a string, Equals
          // on a float) still needs the row check.
          return std::ranges::all_of(node.children, answered_exactly);
        } else {
          // Every other node kind returns false, so its candidate rows are matched again row by
          // row.
          return false;
        }
      },
      filter.node());
}

}  // namespace

uint64_t IndexSizeEstimate::total() const {
  uint64_t sum = 0;
  for (uint64_t part : {vector_payload, chunk_ids, document_ids, texts, metadata, tombstones,
                        versions, offsets, bm25, metadata_index, record_store, chunk_identities}) {
    // saturating_add makes the total stop at UINT64_MAX instead of wrapping when parts are huge.
    sum = saturating_add(sum, part);
  }
  return sum;
}

// Scales to unit length; for (3, 4) the squared norm is 25, the inverse 0.2 and the result (0.6,
// 0.8).
void normalize_in_place(std::span<float> vector) {
  float squared_norm = 0.0f;
  for (float x : vector)
    squared_norm += x * x;
  // An all-zero vector is left as it is rather than divided by zero.
  if (squared_norm == 0.0f)
    return;
  const float inverse = 1.0f / std::sqrt(squared_norm);
  for (float& x : vector)
    x *= inverse;
}

Result<ExactVectorIndex> ExactVectorIndex::try_with_config(uint64_t dimension, VectorMetric metric,
                                                           VectorEncoding encoding) {
  return from_parts(dimension, metric, encoding, HybridConfiguration{});
}

Result<ExactVectorIndex> ExactVectorIndex::from_parts(uint64_t dimension, VectorMetric metric,
                                                      VectorEncoding encoding,
                                                      HybridConfiguration hybrid) {
  // The hybrid settings are default-constructed, and the corpus is named "default".
  RetrievalConfiguration configuration{std::move(hybrid), dimension, encoding, metric};
  return try_with_retrieval_configuration_in_corpus(std::move(configuration),
                                                    CorpusId::unchecked("default"));
}

Result<ExactVectorIndex> ExactVectorIndex::try_with_retrieval_configuration_in_corpus(
    RetrievalConfiguration configuration, CorpusId corpus_id) {
  ORRIMUND_ASSIGN_OR_RETURN(RetrievalIndex retrieval,
                            RetrievalIndex::create(std::move(configuration)));
  return ExactVectorIndex(CorpusIndex(std::move(corpus_id)), std::move(retrieval));
}

void ExactVectorIndex::push_embedding(std::span<float> vector) {
  // Under Cosine every stored row is unit length, as is every query from encode_query_embedding.
  if (retrieval_.metric() == VectorMetric::Cosine)
    normalize_in_place(vector);
  retrieval_.store().push(vector);
}

uint64_t ExactVectorIndex::tombstone_rows(std::string_view document_id) {
  // The corpus marks the document's rows deleted; each one is then dropped from the metadata
  // index, which holds only live rows, and taken out of BM25 with the text the row still keeps.
  // The result is the number of rows tombstoned.
  const std::vector<uint64_t> offsets = corpus_.tombstone_record_rows(document_id);
  std::optional<Bm25Index>& bm25 = retrieval_.bm25();
  for (uint64_t offset : offsets) {
    const StoredChunk& row = corpus_.chunks()[offset];
    retrieval_.metadata_index().remove(offset, row.metadata);
    if (bm25)
      bm25->deactivate_chunk(row.chunk_id, row.text);
  }
  return offsets.size();
}

Result<std::vector<uint64_t>> ExactVectorIndex::upsert_record(
    Record record, const MetadataMap& projected_metadata, std::vector<RecordChunkInput> chunks) {
  // Every check first: a failure must change nothing.
  ORRIMUND_TRY(record.validate());
  const uint64_t dimension = retrieval_.dimension();
  for (const RecordChunkInput& chunk : chunks) {
    if (chunk.embedding.size() != dimension) {
      return std::unexpected(error::DimensionMismatch{dimension, chunk.embedding.size()});
    }
  }
  // Duplicate chunk keys are rejected here, before anything is changed.
  ORRIMUND_TRY(CorpusIndex::check_distinct_chunk_keys(std::span<const RecordChunkInput>(chunks)));

  // Vector storage for the new rows is reserved before any old row is tombstoned.
  retrieval_.store().reserve_rows(chunks.size(), dimension);
  // The version is chosen before the old rows go and recorded only after every new row is in.
  const uint64_t version = corpus_.next_record_version(record.id.as_str());
  tombstone_rows(record.id.as_str());
  corpus_.remove_chunk_identities_for_record(record.id);

  std::vector<uint64_t> ids;
  ids.reserve(chunks.size());
  std::optional<Bm25Index>& bm25 = retrieval_.bm25();
  for (RecordChunkInput& chunk : chunks) {
    // Chunk metadata wins over the projected record metadata: projected {lang: en} with chunk
    // {lang: fr} stores fr.
    MetadataMap metadata = projected_metadata;
    for (auto& [key, value] : chunk.metadata)
      metadata.insert_or_assign(key, value);
    // The new row's offset is the current row count; metadata insert, vector push and chunk append
    // each add row N here, so their order keeps the three structures aligned.
    const uint64_t offset = corpus_.chunks().size();
    retrieval_.metadata_index().insert(offset, metadata);
    push_embedding(chunk.embedding);
    const uint64_t id = corpus_.append_chunk_row(
        record.id, std::move(chunk.chunk_key), std::move(chunk.text), std::move(metadata), version);
    // The text is read back from the stored row because chunk.text was moved into it.
    if (bm25)
      bm25->add_chunk(id, corpus_.chunks()[offset].text, true);
    ids.push_back(id);
  }
  corpus_.set_record_version(record.id.as_str(), version);
  corpus_.mutable_record_store().upsert_validated(std::move(record));
  corpus_.advance_generation();
  return ids;
}

// Chunk identities are removed whenever a record id is given, but the generation advances only
// when a row was tombstoned or a record removed. The result counts tombstoned rows only.
uint64_t ExactVectorIndex::delete_record_by_id(std::string_view document_id,
                                               const RecordId* record_id) {
  const uint64_t count = tombstone_rows(document_id);
  bool changed = count > 0;
  if (record_id != nullptr) {
    changed = corpus_.mutable_record_store().remove(*record_id).has_value() || changed;
    corpus_.remove_chunk_identities_for_record(*record_id);
  }
  if (changed)
    corpus_.advance_generation();
  return count;
}

// Chunk keys are "ordinal-0", "ordinal-1" and so on by position; the document's metadata becomes
// the record's fields and is also projected onto every chunk.
Result<std::vector<uint64_t>> ExactVectorIndex::upsert_document(const Document& document,
                                                                std::vector<ChunkInput> chunks) {
  ORRIMUND_ASSIGN_OR_RETURN(RecordId id, RecordId::create(std::string_view(document.id)));
  ORRIMUND_ASSIGN_OR_RETURN(RecordMap fields, document_fields(document.metadata));
  Record record{std::move(id), RecordType::unchecked("Document"), std::move(fields),
                document.content};
  std::vector<RecordChunkInput> inputs;
  inputs.reserve(chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    inputs.push_back({ChunkKey::unchecked("ordinal-" + std::to_string(i)),
                      std::move(chunks[i].text), std::move(chunks[i].embedding),
                      std::move(chunks[i].metadata)});
  }
  return upsert_record(std::move(record), document.metadata, std::move(inputs));
}

uint64_t ExactVectorIndex::delete_document(std::string_view document_id) {
  // A document id that is not a valid record id still tombstones rows under the raw text, but no
  // record or identity is removed.
  auto record_id = RecordId::create(document_id);
  return delete_record_by_id(document_id, record_id ? &*record_id : nullptr);
}

const StoredChunk* ExactVectorIndex::live_chunk(uint64_t chunk_id) const {
  const StoredChunk* row = corpus_.chunk_row(chunk_id);
  // A tombstoned row reads as absent, like an unknown chunk id.
  return row != nullptr && !row->deleted ? row : nullptr;
}

IndexSizeEstimate ExactVectorIndex::size_estimate() const {
  const CorpusSizeEstimate corpus = corpus_.size_estimate();
  IndexSizeEstimate estimate;
  estimate.vector_payload = retrieval_.store().estimated_payload_bytes();
  estimate.chunk_ids = corpus.chunk_ids;
  estimate.document_ids = corpus.document_ids;
  estimate.texts = corpus.texts;
  estimate.metadata = corpus.metadata;
  estimate.tombstones = corpus.tombstones;
  estimate.versions = corpus.versions;
  estimate.offsets = corpus.offsets;
  estimate.bm25 = retrieval_.bm25() ? retrieval_.bm25()->estimated_payload_bytes() : 0;
  estimate.metadata_index = retrieval_.metadata_index().estimated_payload_bytes();
  estimate.record_store = corpus.record_store;
  estimate.chunk_identities = corpus.chunk_identities;
  return estimate;
}

ChunkStats ExactVectorIndex::chunk_stats() const {
  return corpus_.chunk_stats(retrieval_.store().estimated_row_bytes(dimension()));
}

// out takes dimension floats per id in id order. The result is the index of the first id that is
// unknown, tombstoned or lacks a vector, or nullopt when all decode: with dimension 3 and a bad
// second id it returns 1 after filling out[0..3).
std::optional<size_t> ExactVectorIndex::decode_chunk_embeddings(std::span<const uint64_t> chunk_ids,
                                                                std::span<float> out) const {
  const uint64_t dimension = retrieval_.dimension();
  const std::vector<StoredChunk>& rows = corpus_.chunks();
  for (size_t i = 0; i < chunk_ids.size(); ++i) {
    const std::optional<uint64_t> offset = corpus_.offset_of(chunk_ids[i]);
    if (!offset || *offset >= rows.size() || rows[*offset].deleted)
      return i;
    if (!retrieval_.store().decode_row(*offset, dimension, out.subspan(i * dimension, dimension)))
      return i;  // no vector for the row: only a broken index gets here
  }
  return std::nullopt;
}

Result<EncodedQuery> ExactVectorIndex::encode_query_embedding(
    std::span<const float> embedding) const {
  // Other metrics encode the caller's vector as given; Cosine copies it first so the caller's span
  // is not normalized.
  if (retrieval_.metric() != VectorMetric::Cosine) {
    return encode_query_owned(retrieval_.encoding(), embedding);
  }
  std::vector<float> scaled(embedding.begin(), embedding.end());
  normalize_in_place(scaled);
  return encode_query_owned(retrieval_.encoding(), scaled);
}

Result<std::vector<SearchHit>> ExactVectorIndex::search(const SearchQuery& query) const {
  return search_vector_candidates(query.embedding, query.limit,
                                  query.filter ? &*query.filter : nullptr);
}

// rows_are_live lets callers whose rows are known live (active offsets, or an exact index answer)
// skip the deleted check when no filter is given.
Result<std::vector<SearchHit>> ExactVectorIndex::score_rows(std::span<const uint64_t> rows,
                                                            bool rows_are_live,
                                                            const EncodedQuery& query,
                                                            uint64_t limit,
                                                            const Filter* filter) const {
  const std::vector<StoredChunk>& chunks = corpus_.chunks();
  const uint64_t dimension = retrieval_.dimension();
  ScoredCandidateTopK top(limit);
  // Rows that pass these checks are scored; the chunk ID is read only for
  // scores that could still be kept.
  auto admit = [&](uint64_t row) -> Result<bool> {
    // Offsets past the chunk list are dropped, not reported.
    if (row >= chunks.size())
      return false;
    // With a filter, deleted rows are always refused whatever rows_are_live says, and an error
    // from matches stops the scan.
    if (filter != nullptr) {
      if (chunks[row].deleted)
        return false;
      return matches(*filter, chunks[row].metadata);
    }
    return rows_are_live || !chunks[row].deleted;
  };

  // Each encoding's rows are scored in place, one contiguous slice per row,
  // with the store's own scoring function: the scores equal score_at's. A row
  // the store does not hold in full is skipped, as score_at would skip it.
  // Candidates ahead are prefetched while one is scored, which matters most
  // when a filter leaves scattered rows: their vectors and int8 scales (about
  // a kilobyte ahead; more only crowds out the rows being read), and for a
  // filter checked row by row their chunk rows and then, once those are in
  // cache, their metadata entries (two dependent misses per candidate).
  constexpr size_t kEntriesAhead = 2;
  constexpr size_t kChunkAhead = 4;
  auto rows_of = [&](uint64_t component_count) {
    // With dimension 0 every row counts as stored, so no row is refused for lack of a vector.
    return dimension == 0 ? UINT64_MAX : component_count / dimension;
  };
  auto prefetch_range = [](const void* data, uint64_t size) {
    const char* bytes = static_cast<const char*>(data);
    for (uint64_t line = 0; line < size; line += 64)
      __builtin_prefetch(bytes + line);
  };
  auto scan = [&](uint64_t stored_rows, uint64_t row_bytes, auto&& prefetch,
                  auto&& score) -> Status {
    // Rows of at most 512 bytes are prefetched two ahead, larger ones one ahead; f32 at dimension
    // 128 is exactly 512 bytes, so two.
    const size_t vector_ahead = row_bytes <= 512 ? 2 : 1;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i + vector_ahead < rows.size() && rows[i + vector_ahead] < stored_rows)
        prefetch(rows[i + vector_ahead]);
      if (filter != nullptr) {
        if (i + kChunkAhead < rows.size() && rows[i + kChunkAhead] < chunks.size()) {
          const char* chunk = reinterpret_cast<const char*>(&chunks[rows[i + kChunkAhead]]);
          __builtin_prefetch(chunk);
          __builtin_prefetch(chunk + sizeof(StoredChunk) - 1);
        }
        if (i + kEntriesAhead < rows.size() && rows[i + kEntriesAhead] < chunks.size())
          __builtin_prefetch(std::to_address(chunks[rows[i + kEntriesAhead]].metadata.begin()));
      }
      const uint64_t row = rows[i];
      ORRIMUND_ASSIGN_OR_RETURN(const bool admitted, admit(row));
      // The stored-row bound is tested after admission, so a filter error on a row without a
      // vector still stops the scan.
      if (!admitted || row >= stored_rows)
        continue;
      const float value = score(row);
      if (top.may_keep(value))
        top.offer({chunks[row].chunk_id, row, value});
    }
    return {};
  };

  // A query of another encoding than the rows cannot score them; scanning
  // nothing would pass for a search without matches. The two variants list
  // their encodings in the same order, so past this check each kind of rows
  // below finds its query.
  const EncodedVectorStore& store = retrieval_.store();
  if (query.encoding() != store.encoding()) {
    return invalid_format("query vector encoding '" +
                          std::string(vector_encoding_name(query.encoding())) +
                          "' does not match the stored vector encoding '" +
                          std::string(vector_encoding_name(store.encoding())) + "'");
  }
  // A fifth encoding fails the build here instead of falling through every branch and scanning
  // nothing.
  static_assert(std::variant_size_v<EncodedVectorStore::Rows> == 4);
  const EncodedVectorStore::Rows& stored = store.rows();
  const EncodedQuery::Variant& encoded = query.value();
  if (const auto* i8 = std::get_if<EncodedVectorStore::I8Rows>(&stored)) {
    if (const auto* q = std::get_if<EncodedQuery::I8>(&encoded)) {
      const int8_t* codes = i8->codes.data();
      const float* scales = i8->scales.data();
      // Stored rows are the fewer of whole code rows and scales, so scales[row] exists for every
      // row scored.
      const uint64_t stored_rows = std::min<uint64_t>(rows_of(i8->codes.size()), i8->scales.size());
      ORRIMUND_TRY(scan(
          stored_rows, dimension,
          [&](uint64_t row) {
            prefetch_range(codes + row * dimension, dimension);
            __builtin_prefetch(scales + row);
          },
          [&](uint64_t row) {
            return score_i8(*q, codes + row * dimension, scales[row], dimension);
          }));
    }
  } else if (const auto* f32 = std::get_if<RowVector<float>>(&stored)) {
    if (const auto* q = std::get_if<std::vector<float>>(&encoded)) {
      const float* data = f32->data();
      ORRIMUND_TRY(scan(
          rows_of(f32->size()), 4 * dimension,
          [&](uint64_t row) { prefetch_range(data + row * dimension, 4 * dimension); },
          [&](uint64_t row) { return score_f32(*q, data + row * dimension, dimension); }));
    }
  } else if (const auto* f16 = std::get_if<EncodedVectorStore::F16Rows>(&stored)) {
    if (const auto* q = std::get_if<EncodedQuery::F16>(&encoded)) {
      const uint16_t* data = f16->bits.data();
      ORRIMUND_TRY(scan(
          rows_of(f16->bits.size()), 2 * dimension,
          [&](uint64_t row) { prefetch_range(data + row * dimension, 2 * dimension); },
          [&](uint64_t row) { return score_f16(q->bits, data + row * dimension, dimension); }));
    }
  } else if (const auto* bf16 = std::get_if<EncodedVectorStore::BF16Rows>(&stored)) {
    if (const auto* q = std::get_if<EncodedQuery::BF16>(&encoded)) {
      const uint16_t* data = bf16->bits.data();
      ORRIMUND_TRY(scan(
          rows_of(bf16->bits.size()), 2 * dimension,
          [&](uint64_t row) { prefetch_range(data + row * dimension, 2 * dimension); },
          [&](uint64_t row) { return score_bf16(q->bits, data + row * dimension, dimension); }));
    }
  }

  return hits_of(std::move(top));
}

// Converts the selection in into_sorted's order; a candidate whose row is past the chunk list is
// dropped, and the score fills both score fields of the hit.
std::vector<SearchHit> ExactVectorIndex::hits_of(ScoredCandidateTopK top) const {
  const std::vector<StoredChunk>& chunks = corpus_.chunks();
  std::vector<SearchHit> hits;
  for (const ScoredCandidate& candidate : std::move(top).into_sorted()) {
    if (candidate.row >= chunks.size())
      continue;
    hits.push_back(
        {chunks[candidate.row].document_id, candidate.chunk_id, candidate.score, candidate.score});
  }
  return hits;
}

Result<std::vector<std::vector<SearchHit>>> ExactVectorIndex::score_rows_batch(
    std::span<const uint64_t> rows, bool rows_are_live, std::span<const EncodedQuery> queries,
    uint64_t limit, const Filter* filter) const {
  const std::vector<StoredChunk>& chunks = corpus_.chunks();
  const EncodedVectorStore& store = retrieval_.store();
  // Every query is checked before any scoring, so one mismatched query fails the whole batch.
  for (const EncodedQuery& query : queries) {
    if (query.encoding() != store.encoding()) {
      return invalid_format("query vector encoding '" +
                            std::string(vector_encoding_name(query.encoding())) +
                            "' does not match the stored vector encoding '" +
                            std::string(vector_encoding_name(store.encoding())) + "'");
    }
  }
  BatchScorer scorer(store, retrieval_.dimension(), queries);
  const uint64_t stored_rows = scorer.stored_rows();
  // The block of queries scored together never exceeds the batch, which also bounds the scores
  // buffer.
  const size_t query_block = std::min(scorer.query_block(), queries.size());
  std::vector<ScoredCandidateTopK> tops;
  tops.reserve(queries.size());
  for (size_t q = 0; q < queries.size(); ++q)
    tops.emplace_back(limit);
  // Per query, the least total-order key of a score that could still be
  // kept: most scores fail this one comparison and are never offered.
  std::vector<int32_t> bars(queries.size(), INT32_MIN);
  std::vector<uint64_t> block;
  block.reserve(BatchScorer::kBlockRows);
  std::vector<float> scores(query_block * BatchScorer::kBlockRows);

  // Rows are admitted exactly as score_rows admits them (a filter error
  // stops the scan at the same row), a block at a time; the block is then
  // scored for every query while it is in cache. The selection keeps the
  // same candidates whatever the order in which they are offered.
  size_t next = 0;
  while (next < rows.size()) {
    block.clear();
    // A block takes up to kBlockRows admitted rows; next moves past refused rows too, so an empty
    // block still makes progress.
    for (; next < rows.size() && block.size() < BatchScorer::kBlockRows; ++next) {
      const uint64_t row = rows[next];
      if (row >= chunks.size())
        continue;
      if (filter != nullptr) {
        if (chunks[row].deleted)
          continue;
        ORRIMUND_ASSIGN_OR_RETURN(const bool admitted, matches(*filter, chunks[row].metadata));
        if (!admitted)
          continue;
      } else if (!rows_are_live && chunks[row].deleted) {
        continue;
      }
      if (row < stored_rows)
        block.push_back(row);
    }
    if (block.empty())
      continue;
    scorer.load_block(block);
    for (size_t first = 0; first < queries.size(); first += query_block) {
      const size_t count = std::min(query_block, queries.size() - first);
      // scores holds one run of block.size() values per query, query q starting at q *
      // block.size().
      scorer.score(first, count, scores.data());
      for (size_t q = 0; q < count; ++q) {
        ScoredCandidateTopK& top = tops[first + q];
        int32_t& bar = bars[first + q];
        const float* values = scores.data() + q * block.size();
        for (size_t first_row = 0; first_row < block.size(); first_row += 16) {
          const size_t end = std::min(block.size(), first_row + 16);
          // A whole run of sixteen is tested in one go (a vector compare):
          // once the selection is full, most runs hold nothing to offer.
          if (end - first_row == 16) {
            bool any = false;
            for (size_t j = first_row; j < first_row + 16; ++j)
              any |= total_order_key(values[j]) >= bar;
            if (!any)
              continue;
          }
          for (size_t j = first_row; j < end; ++j) {
            if (total_order_key(values[j]) < bar)
              continue;
            top.offer({chunks[block[j]].chunk_id, block[j], values[j]});
            // The bar is refreshed after each offer, because admission_key may rise once the
            // selection is full.
            bar = top.admission_key();
          }
        }
      }
    }
  }

  std::vector<std::vector<SearchHit>> results;
  results.reserve(queries.size());
  for (ScoredCandidateTopK& top : tops)
    results.push_back(hits_of(std::move(top)));
  return results;
}

Result<std::vector<EncodedQuery>> ExactVectorIndex::encode_query_batch(
    const QueryBatch& queries) const {
  std::vector<EncodedQuery> encoded;
  encoded.reserve(queries.count);
  for (size_t i = 0; i < queries.count; ++i) {
    // The batch fails at the first query that fails to encode.
    ORRIMUND_ASSIGN_OR_RETURN(EncodedQuery query, encode_query_embedding(queries.query(i)));
    encoded.push_back(std::move(query));
  }
  return encoded;
}

Result<std::vector<SearchHit>> ExactVectorIndex::search_vector_candidates(
    std::span<const float> embedding, uint64_t limit, const Filter* filter) const {
  if (embedding.size() != retrieval_.dimension()) {
    return std::unexpected(error::DimensionMismatch{retrieval_.dimension(), embedding.size()});
  }
  // A zero limit returns no hits before the query is encoded, but only after the dimension check.
  if (limit == 0)
    return std::vector<SearchHit>{};
  ORRIMUND_ASSIGN_OR_RETURN(const EncodedQuery query, encode_query_embedding(embedding));
  if (filter != nullptr) {
    ORRIMUND_ASSIGN_OR_RETURN(std::optional<std::vector<uint64_t>> rows,
                              retrieval_.metadata_index().candidate_offsets(*filter));
    // Exact candidates are scored without the filter and treated as live.
    if (rows && answered_exactly(*filter))
      return score_rows(*rows, true, query, limit, nullptr);
    // Inexact candidates narrow the scan, but every row is still matched against the filter.
    if (rows)
      return score_rows(*rows, false, query, limit, filter);
  }
  // Reached when there is no filter or the index cannot narrow it (nullopt): all active rows, with
  // the filter, if any, checked per row.
  return score_rows(corpus_.active_offsets(), true, query, limit, filter);
}

Result<std::vector<SearchHit>> ExactVectorIndex::search_vector_in_candidates(
    const CandidateScope& scope, std::span<const float> embedding, uint64_t limit,
    const Filter* filter) const {
  // The scope is validated before the embedding's dimension.
  ORRIMUND_TRY(corpus_.validate_candidate_scope(scope));
  if (embedding.size() != retrieval_.dimension()) {
    return std::unexpected(error::DimensionMismatch{retrieval_.dimension(), embedding.size()});
  }
  if (limit == 0)
    return std::vector<SearchHit>{};
  ORRIMUND_ASSIGN_OR_RETURN(const EncodedQuery query, encode_query_embedding(embedding));
  ORRIMUND_ASSIGN_OR_RETURN(const std::vector<uint64_t> rows, scope_rows(scope, filter));
  // Scope ids may name tombstoned rows, so rows are not treated as live.
  return score_rows(rows, false, query, limit, filter);
}

Result<std::vector<std::vector<SearchHit>>> ExactVectorIndex::search_vector_candidates_batch(
    const QueryBatch& queries, uint64_t limit, const Filter* filter) const {
  // An empty batch returns at once; a zero limit returns one empty list per query.
  if (queries.count == 0)
    return std::vector<std::vector<SearchHit>>{};
  if (queries.length != retrieval_.dimension()) {
    return std::unexpected(error::DimensionMismatch{retrieval_.dimension(), queries.length});
  }
  if (limit == 0)
    return std::vector<std::vector<SearchHit>>(queries.count);
  ORRIMUND_ASSIGN_OR_RETURN(const std::vector<EncodedQuery> encoded, encode_query_batch(queries));
  if (filter != nullptr) {
    ORRIMUND_ASSIGN_OR_RETURN(std::optional<std::vector<uint64_t>> rows,
                              retrieval_.metadata_index().candidate_offsets(*filter));
    if (rows && answered_exactly(*filter))
      return score_rows_batch(*rows, true, encoded, limit, nullptr);
    if (rows)
      return score_rows_batch(*rows, false, encoded, limit, filter);
  }
  return score_rows_batch(corpus_.active_offsets(), true, encoded, limit, filter);
}

Result<std::vector<std::vector<SearchHit>>> ExactVectorIndex::search_vector_in_candidates_batch(
    const CandidateScope& scope, const QueryBatch& queries, uint64_t limit,
    const Filter* filter) const {
  if (queries.count == 0)
    return std::vector<std::vector<SearchHit>>{};
  // Unlike the single-query form, an empty batch returns before the scope is validated.
  ORRIMUND_TRY(corpus_.validate_candidate_scope(scope));
  if (queries.length != retrieval_.dimension()) {
    return std::unexpected(error::DimensionMismatch{retrieval_.dimension(), queries.length});
  }
  if (limit == 0)
    return std::vector<std::vector<SearchHit>>(queries.count);
  ORRIMUND_ASSIGN_OR_RETURN(const std::vector<EncodedQuery> encoded, encode_query_batch(queries));
  ORRIMUND_ASSIGN_OR_RETURN(const std::vector<uint64_t> rows, scope_rows(scope, filter));
  return score_rows_batch(rows, false, encoded, limit, filter);
}

Result<std::vector<uint64_t>> ExactVectorIndex::scope_rows(const CandidateScope& scope,
                                                           const Filter* filter) const {
  std::vector<uint64_t> rows;
  rows.reserve(scope.count());
  // Ids with no offset in the corpus are dropped.
  for (uint64_t id : scope.ids()) {
    if (const auto offset = corpus_.offset_of(id))
      rows.push_back(*offset);
  }
  // Sorted because set_intersection needs both ranges ascending.
  std::sort(rows.begin(), rows.end());
  if (filter != nullptr) {
    ORRIMUND_ASSIGN_OR_RETURN(std::optional<std::vector<uint64_t>> allowed,
                              retrieval_.metadata_index().candidate_offsets(*filter));
    if (allowed) {
      std::vector<uint64_t> narrowed;
      std::set_intersection(rows.begin(), rows.end(), allowed->begin(), allowed->end(),
                            std::back_inserter(narrowed));
      rows = std::move(narrowed);
    }
  }
  return rows;
}

Result<CompactionReport> ExactVectorIndex::compact() {
  CompactionReport report;
  report.chunks_before = total_chunk_count();
  report.estimated_bytes_before = size_estimate().total();
  // With no tombstones nothing is rebuilt; the report shows equal before and after values.
  if (tombstoned_chunk_count() == 0) {
    report.chunks_after = report.chunks_before;
    report.estimated_bytes_after = report.estimated_bytes_before;
    return report;
  }

  // Build every replacement before installing any, so a failure changes
  // nothing.
  const std::vector<uint64_t> live = corpus_.active_offsets();
  // New row i is old row live[i]; the vector store, chunk rows and indexes below are all
  // renumbered by this one list.
  ORRIMUND_ASSIGN_OR_RETURN(EncodedVectorStore store,
                            retrieval_.store().select_rows(live, dimension()));
  const std::vector<StoredChunk>& old_rows = corpus_.chunks();
  // Every offset is checked before any structure is replaced.
  for (uint64_t offset : live) {
    if (offset >= old_rows.size()) {
      return std::unexpected(error::InvalidFormat{
          "active chunk offset " + std::to_string(offset) +
          " is unavailable during compaction; reload the index from its last saved snapshot "
          "before retrying"});
    }
  }
  std::vector<StoredChunk> rows;
  rows.reserve(live.size());
  for (uint64_t offset : live)
    rows.push_back(old_rows[offset]);

  std::optional<Bm25Index> bm25;
  if (retrieval_.bm25())
    bm25.emplace(retrieval_.bm25()->configuration());
  MetadataFilterIndex metadata_index;
  for (uint64_t row = 0; row < rows.size(); ++row) {
    metadata_index.insert(row, rows[row].metadata);
    if (bm25)
      bm25->add_chunk(rows[row].chunk_id, rows[row].text, true);
  }

  // Nothing below can fail, so all four structures are replaced together or not at all.
  retrieval_.store() = std::move(store);
  corpus_.install_compacted_rows(std::move(rows));
  retrieval_.metadata_index() = std::move(metadata_index);
  retrieval_.bm25() = std::move(bm25);
  corpus_.advance_generation();

  report.chunks_after = total_chunk_count();
  report.chunks_removed = report.chunks_before - report.chunks_after;
  report.estimated_bytes_after = size_estimate().total();
  // Reclaimed bytes are zero, not a wrapped value, when the estimate did not shrink.
  report.estimated_bytes_reclaimed =
      report.estimated_bytes_before > report.estimated_bytes_after
          ? report.estimated_bytes_before - report.estimated_bytes_after
          : 0;
  return report;
}

}  // namespace orrimund
