/*
 * Checks every error kind's kind() and display text against its filled template, then the
 * ORRIMUND_TRY and ORRIMUND_ASSIGN_OR_RETURN macros, through small helpers that fail on
 * non-positive input.
 */
#include "core/base/error.h"

#include <gtest/gtest.h>

namespace orrimund {
namespace {

// One row pairs a constructed error with the kind it must report and the exact text users see.
struct DisplayCase {
  OrrimundError error;
  ErrorKind kind;
  const char* text;
};

TEST(OrrimundErrorTest, DisplayTextsFillTemplatesInFieldOrder) {
  // Each error struct's fields fill its template in declaration order, so reordering fields or
  // placeholders changes these texts; several templates also append a fixed hint on what to do
  // next.
  const DisplayCase cases[] = {
      {error::InvalidIdentity{"record ID", "a b", "contains a space"}, ErrorKind::InvalidIdentity,
       "invalid record ID 'a b': contains a space"},
      {error::InvalidCanonicalRecordValue{"$.x", "NaN"}, ErrorKind::InvalidCanonicalRecordValue,
       "invalid canonical record value at '$.x': NaN"},
      {error::InvalidCandidateScopeChunkId{18446744073709551615ULL, "unknown"},
       ErrorKind::InvalidCandidateScopeChunkId,
       "invalid candidate scope chunk ID 18446744073709551615: unknown"},
      {error::StaleCandidateScope{"c1", 3, "c2", 4}, ErrorKind::StaleCandidateScope,
       "stale candidate scope: expected corpus 'c1' generation 3, got corpus 'c2' generation 4; "
       "rebuild the scope from the active index"},
      {error::DimensionMismatch{384, 3}, ErrorKind::DimensionMismatch,
       "invalid vector dimension: expected 384, got 3; use the same embedding model for indexing "
       "and queries"},
      {error::MissingEmbedding{"chunk 'k'"}, ErrorKind::MissingEmbedding,
       "missing embedding: chunk 'k'"},
      {error::InvalidRangeFilter{"year"}, ErrorKind::InvalidRangeFilter,
       "invalid range filter for metadata field 'year'"},
      {error::UnsupportedEncoding{"BinaryQuantized"}, ErrorKind::UnsupportedEncoding,
       "unsupported vector encoding 'BinaryQuantized'"},
      {error::RetrievalCapabilityUnavailable{"hybrid"}, ErrorKind::RetrievalCapabilityUnavailable,
       "hybrid retrieval state is unavailable; rebuild or reload the database from its canonical "
       "corpus"},
      {error::Persistence{"load", "/tmp/i", "No such file"}, ErrorKind::Persistence,
       "persistence load failed for '/tmp/i': No such file. Check that the index path exists and "
       "is readable when loading, or that its parent directory is writable when saving"},
      {error::InvalidQueryParameter{"alpha", "must be finite"}, ErrorKind::InvalidQueryParameter,
       "invalid query parameter 'alpha': must be finite"},
      {error::InvalidFormat{"unknown version 9"}, ErrorKind::InvalidFormat,
       "invalid index format: unknown version 9"},
      {error::CorruptIndex{"chunks.bin", "checksum mismatch"}, ErrorKind::CorruptIndex,
       "corrupt index file 'chunks.bin': checksum mismatch. Restore the index from a known-good "
       "copy, or rebuild and replace the index directory"},
  };
  // Ties the table length to the number of error kinds, so adding a kind without adding a row here
  // stops the build.
  static_assert(std::size(cases) == kErrorKindCount);
  for (const DisplayCase& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.text);
  }
}

// Zero and negative values fail with InvalidQueryParameter; positive values pass through
// unchanged.
Result<int> parse_positive(int value) {
  if (value <= 0)
    return std::unexpected(error::InvalidQueryParameter{"value", "not positive"});
  return value;
}

Status check_positive(int value) {
  // ORRIMUND_TRY drops the success value and returns early with the error, which is why a
  // Result<int> can feed a Status function.
  ORRIMUND_TRY(parse_positive(value));
  return {};
}

Result<int> doubled(int value) {
  // On success the parsed value is bound to parsed, so 4 becomes 8; on failure the error of
  // parse_positive is returned unchanged.
  ORRIMUND_ASSIGN_OR_RETURN(const int parsed, parse_positive(value));
  return parsed * 2;
}

TEST(OrrimundErrorTest, TryPropagatesErrorsAndYieldsValues) {
  EXPECT_EQ(doubled(4).value(), 8);
  EXPECT_TRUE(check_positive(1).has_value());
  const Result<int> failed = doubled(-1);
  ASSERT_FALSE(failed.has_value());
  // The text shows the helper's error arriving intact through the macro.
  EXPECT_EQ(failed.error().display(), "invalid query parameter 'value': not positive");
  EXPECT_EQ(check_positive(0).error().kind(), ErrorKind::InvalidQueryParameter);
}

}  // namespace
}  // namespace orrimund
