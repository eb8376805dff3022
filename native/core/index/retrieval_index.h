// The derived search state of an index: encoded vectors, the metadata filter
// index and the BM25 index, with the settings they were built with. The
// record state they are derived from lives in CorpusIndex.
//
// Thread safety: const use from several threads at once is safe; writes need
// exclusive access.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/base/error.h"
#include "core/filter/metadata_index.h"
#include "core/keyword/bm25_index.h"
#include "core/model/types.h"
#include "core/vector/encoded_vector_store.h"

namespace orrimund {

// Whether an index answers keyword and hybrid queries besides vector ones.
enum class RetrievalMode : uint8_t { Semantic, Hybrid };

std::string_view retrieval_mode_name(RetrievalMode mode);  // "Semantic", "Hybrid"
std::optional<RetrievalMode> retrieval_mode_from_name(std::string_view name);

struct RetrievalConfiguration {
  HybridConfiguration hybrid;
  uint64_t dimension = 0;
  VectorEncoding encoding = VectorEncoding::F32;
  VectorMetric metric = VectorMetric::Cosine;

  // The configuration with its BM25 settings replaced.
  RetrievalConfiguration with_hybrid_configuration(HybridConfiguration replacement) &&;
};

class RetrievalIndex {
 public:
  // An empty store, metadata index and BM25 index, in Hybrid mode. Fails with
  // UnsupportedEncoding for BinaryQuantized.
  static Result<RetrievalIndex> create(RetrievalConfiguration configuration);

  // The BM25 index, or RetrievalCapabilityUnavailable ("hybrid").
  Result<const Bm25Index*> require_bm25() const;
  Result<Bm25Index*> require_bm25();

  EncodedVectorStore& store() { return store_; }
  const EncodedVectorStore& store() const { return store_; }
  MetadataFilterIndex& metadata_index() { return metadata_index_; }
  const MetadataFilterIndex& metadata_index() const { return metadata_index_; }
  std::optional<Bm25Index>& bm25() { return bm25_; }
  const std::optional<Bm25Index>& bm25() const { return bm25_; }
  uint64_t dimension() const { return dimension_; }
  RetrievalMode mode() const { return mode_; }
  VectorMetric metric() const { return metric_; }
  VectorEncoding encoding() const { return encoding_; }

 private:
  RetrievalIndex(EncodedVectorStore store, uint64_t dimension, Bm25Index bm25, VectorMetric metric,
                 VectorEncoding encoding)
      : store_(std::move(store)),
        dimension_(dimension),
        bm25_(std::move(bm25)),
        metric_(metric),
        encoding_(encoding) {}

  EncodedVectorStore store_;
  uint64_t dimension_;
  MetadataFilterIndex metadata_index_;
  std::optional<Bm25Index> bm25_;
  RetrievalMode mode_ = RetrievalMode::Hybrid;
  VectorMetric metric_;
  VectorEncoding encoding_;
};

}  // namespace orrimund
