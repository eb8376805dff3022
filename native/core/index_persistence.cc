/*
 * ExactVectorIndex's directory save, load and compaction calls: save_to_dir forwards to
 * save_to_dir_with_options with its flag set to true, and save, load and compact each return an
 * error value instead of a report.
 */
#include "core/exact_vector_index.h"

namespace orrimund {

Result<IndexFileSizeReport> ExactVectorIndex::save_to_dir(const std::filesystem::path& root) const {
  return save_to_dir_with_options(root, true);
}

Result<IndexFileSizeReport> ExactVectorIndex::save_to_dir_with_options(
    const std::filesystem::path& root, bool) const {
  return std::unexpected(error::Persistence{"save", root.string(), "not implemented yet"});
}

Result<ExactVectorIndex> ExactVectorIndex::load_from_dir(const std::filesystem::path& root) {
  return std::unexpected(error::Persistence{"load", root.string(), "not implemented yet"});
}

Result<CompactionReport> ExactVectorIndex::compact() {
  return std::unexpected(error::InvalidFormat{"not implemented yet"});
}

}  // namespace orrimund
