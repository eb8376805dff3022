/*
 * Renders each OrrimundError kind as its user-facing message and builds InvalidFormat errors.
 * display() visits the held alternative with Display, and the overload for that alternative's type
 * fills a fixed template from its fields. kind() casts the variant index to ErrorKind, so the
 * static_asserts at the end tie the variant's size and at least one position to that enum.
 */
#include "core/base/error.h"

#include <string>

namespace orrimund {
namespace {

// Each overload renders one kind's template with its fields in order.
struct Display {
  std::string operator()(const error::InvalidIdentity& e) const {
    // For example, kind "id", value "a b" and reason "has a space" give "invalid id 'a b': has a
    // space".
    return "invalid " + std::string(e.kind) + " '" + e.value + "': " + e.reason;
  }
  std::string operator()(const error::InvalidCanonicalRecordValue& e) const {
    return "invalid canonical record value at '" + e.path + "': " + e.reason;
  }
  std::string operator()(const error::InvalidCandidateScopeChunkId& e) const {
    return "invalid candidate scope chunk ID " + std::to_string(e.chunk_id) + ": " + e.reason;
  }
  std::string operator()(const error::StaleCandidateScope& e) const {
    // For example, corpus 'docs' expected at generation 3 but at 4 gives "stale candidate scope:
    // expected corpus 'docs' generation 3, got corpus 'docs' generation 4; rebuild the scope from
    // the active index".
    return "stale candidate scope: expected corpus '" + e.expected_corpus + "' generation " +
           std::to_string(e.expected_generation) + ", got corpus '" + e.actual_corpus +
           "' generation " + std::to_string(e.actual_generation) +
           "; rebuild the scope from the active index";
  }
  std::string operator()(const error::DimensionMismatch& e) const {
    return "invalid vector dimension: expected " + std::to_string(e.expected) + ", got " +
           std::to_string(e.actual) + "; use the same embedding model for indexing and queries";
  }
  std::string operator()(const error::MissingEmbedding& e) const {
    return "missing embedding: " + e.detail;
  }
  std::string operator()(const error::InvalidRangeFilter& e) const {
    return "invalid range filter for metadata field '" + e.field + "'";
  }
  std::string operator()(const error::UnsupportedEncoding& e) const {
    return "unsupported vector encoding '" + e.encoding + "'";
  }
  std::string operator()(const error::RetrievalCapabilityUnavailable& e) const {
    // capability is a string_view, copied here, so it must still refer to valid text when
    // display() runs.
    return std::string(e.capability) +
           " retrieval state is unavailable; rebuild or reload the database from its canonical "
           "corpus";
  }
  std::string operator()(const error::Persistence& e) const {
    return "persistence " + e.operation + " failed for '" + e.path + "': " + e.reason +
           ". Check that the index path exists and is readable when loading, or that its parent "
           "directory is writable when saving";
  }
  std::string operator()(const error::InvalidQueryParameter& e) const {
    return "invalid query parameter '" + std::string(e.parameter) + "': " + e.reason;
  }
  std::string operator()(const error::InvalidFormat& e) const {
    return "invalid index format: " + e.detail;
  }
  std::string operator()(const error::CorruptIndex& e) const {
    return "corrupt index file '" + e.file + "': " + e.reason +
           ". Restore the index from a known-good copy, or rebuild and replace the index "
           "directory";
  }
};

}  // namespace

// The returned std::unexpected converts to a Result<T> for any T.
std::unexpected<OrrimundError> invalid_format(std::string detail) {
  return std::unexpected(OrrimundError(error::InvalidFormat{std::move(detail)}));
}

std::string OrrimundError::display() const {
  // Display has one overload per alternative, so adding a kind without an overload fails to
  // compile rather than failing here.
  return std::visit(Display{}, value_);
}

}  // namespace orrimund

namespace orrimund {
// Adding an alternative without updating kErrorKindCount stops the build.
static_assert(std::variant_size_v<OrrimundError::Variant> == kErrorKindCount);
// Checks that CorruptIndex's enum value indexes the CorruptIndex alternative. It catches a
// misordering only at that position.
static_assert(
    std::is_same_v<std::variant_alternative_t<static_cast<size_t>(ErrorKind::CorruptIndex),
                                              OrrimundError::Variant>,
                   error::CorruptIndex>);
}  // namespace orrimund
