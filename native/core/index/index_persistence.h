// Saving and loading an ExactVectorIndex as a directory of snapshots. A
// save writes a complete new snapshot, checks it as a load would, and then
// publishes it by renaming a new manifest over the old one, so a crash at
// any point leaves either the old or the new snapshot published.
#pragma once

#include <filesystem>

#include "core/base/error.h"
#include "core/index/exact_vector_index.h"
#include "core/model/types.h"

namespace orrimund {

// Publishes a new snapshot of `index` in directory `root` (created with its
// parents when missing) and returns the sizes of its files. Without
// `include_bm25` no keyword payload is written; a load rebuilds it from the
// chunk texts. Saves to one directory are serialised across processes by a
// non-blocking lock on root/.save.lock: a concurrent save fails at once. An
// interrupted or failed save leaves the previously published snapshot
// loadable; the next successful save removes its leftovers.
Result<IndexFileSizeReport> save_index(const ExactVectorIndex& index,
                                       const std::filesystem::path& root, bool include_bm25 = true);

// Reads the published snapshot of `root`, checking sizes and checksums
// before decoding anything. Never modifies the directory; takes no lock. A
// load racing a save may fail with a Persistence or InvalidFormat error and
// can simply be repeated.
Result<ExactVectorIndex> load_index(const std::filesystem::path& root);

// The sizes of the files of the snapshot that root/manifest.json publishes;
// absent records or BM25 files count 0.
Result<IndexFileSizeReport> persisted_file_sizes(const std::filesystem::path& root);

}  // namespace orrimund
