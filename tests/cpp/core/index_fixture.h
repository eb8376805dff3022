// A small exact vector index with records, text, metadata and a tombstoned
// record, and fingerprints of what it answers, for the compaction and
// persistence tests.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "core/index/exact_vector_index.h"
#include "core/index/hybrid_search.h"
#include "core/numbered_name.h"

namespace orrimund::test_support {

// Builds a 4-dimensional cosine index holding `records` notes, rec-0, rec-1 and so on. Each note
// has an integer field "n" equal to its number, a projected "lang" value of "de" for even numbers
// and "en" for odd ones, and three chunks. Every .value() turns a failed step into an immediate
// failure, so the fixture never returns a half-built index.
inline ExactVectorIndex sample_index(VectorEncoding encoding = VectorEncoding::I8ScalarQuantized,
                                     int records = 6) {
  ExactVectorIndex index =
      ExactVectorIndex::try_with_config(4, VectorMetric::Cosine, encoding).value();
  // Seven words picked modulo 7, so chunk texts share words and keyword queries match several
  // chunks.
  const char* words[] = {"river", "stone", "bridge", "lantern", "harbor", "meadow", "forge"};
  for (int r = 0; r < records; ++r) {
    Record record{RecordId::create("rec-" + std::to_string(r)).value(),
                  RecordType::create("Note").value(),
                  {},
                  "content " + std::to_string(r)};
    record.fields.insert_or_assign(FieldName::create("n").value(), RecordValue::i64(r));
    MetadataMap projected;
    projected.insert_or_assign("lang", MetadataValue::string(r % 2 ? "en" : "de"));
    std::vector<RecordChunkInput> chunks;
    for (int c = 0; c < 3; ++c) {
      MetadataMap metadata;
      metadata.insert_or_assign("position", MetadataValue::integer(c - 1));
      metadata.insert_or_assign("weight", MetadataValue::floating(0.5 * r + c));
      // For r=2 and c=1 this gives words[3], words[5], "the", words[1], which is "lantern meadow
      // the stone". Every text contains "the", which the "harbor the" query in search_fingerprint
      // relies on.
      std::string text =
          std::string(words[(r + c) % 7]) + " " + words[(2 * r + c) % 7] + " the " + words[c];
      // The embedding is {r+1, c-1, r*c mod 3, 0.25}. Its first component is at least 1, so no
      // vector is all zero under cosine. The "position" metadata runs -1, 0, 1 across the three
      // chunks.
      chunks.push_back({ChunkKey::create(numbered_name("k", c)).value(),
                        std::move(text),
                        {float(r + 1), float(c) - 1, float(r * c % 3), 0.25f},
                        std::move(metadata)});
    }
    index.upsert_record(std::move(record), projected, std::move(chunks)).value();
  }
  // One record deleted and one replaced, so rows are tombstoned.
  const RecordId deleted = RecordId::create("rec-1").value();
  index.delete_record_by_id("rec-1", &deleted);
  // Re-upserting rec-2 with no fields, empty content, no projected metadata and the single chunk
  // "only" replaces its three earlier chunks. This applies when records is at least 3.
  Record replaced{RecordId::create("rec-2").value(), RecordType::create("Note").value(), {}, {}};
  std::vector<RecordChunkInput> chunks;
  chunks.push_back({ChunkKey::create("only").value(), "stone harbor again", {1, 1, 1, 1}, {}});
  index.upsert_record(std::move(replaced), {}, std::move(chunks)).value();
  return index;
}

// Every search kind over a few queries, as text with scores in hex bits, so
// that equal fingerprints mean bit-identical answers.
inline std::string search_fingerprint(const ExactVectorIndex& index) {
  std::string out;
  // Appends the raw 32-bit pattern of the float as a decimal integer, so a score differing in its
  // last bit changes the fingerprint.
  auto score = [&](float value) { out += std::to_string(std::bit_cast<uint32_t>(value)) + ","; };
  // The second embedding also serves as the hybrid query vector below.
  const std::vector<std::vector<float>> embeddings = {{1, 0, 0, 0}, {3, -1, 2, 0.25f}};
  const std::vector<std::string> texts = {"stone", "river bridge", "harbor the"};
  for (const auto& embedding : embeddings) {
    const std::vector<SearchHit> hits =
        index.search_vector_candidates(embedding, 20, nullptr).value();
    for (const SearchHit& hit : hits) {
      // Vector hits record chunk id and document id, while keyword and hybrid hits record the
      // chunk id only. The "|" after each list keeps a hit moving between lists from leaving the
      // string unchanged.
      out += std::to_string(hit.chunk_id) + hit.document_id + ":";
      score(hit.score);
    }
    out += "|";
  }
  for (const std::string& text : texts) {
    const std::vector<KeywordHit> keyword_hits = keyword_search(index, text, 20, nullptr).value();
    for (const KeywordHit& hit : keyword_hits) {
      out += std::to_string(hit.chunk_id) + ":";
      score(hit.score);
    }
    out += "|";
    HybridQuery query;
    query.text = text;
    query.embedding = embeddings[1];
    query.limit = 20;
    // try_with_alpha takes the query as an rvalue and returns the adjusted query, which replaces
    // the original.
    query = std::move(query).try_with_alpha(0.6f).value();
    const std::vector<HybridHit> hybrid_hits = hybrid_search(index, query).value();
    for (const HybridHit& hit : hybrid_hits) {
      out += std::to_string(hit.chunk_id) + ":";
      score(hit.score);
    }
    out += "|";
  }
  return out;
}

}  // namespace orrimund::test_support
