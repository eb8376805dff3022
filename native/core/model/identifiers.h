// Validated names of corpora, records, chunks, record types and fields. Each
// kind is its own type so that one cannot be passed for another. An
// identifier owns its text, never changes once built, and compares, orders
// and hashes by raw bytes (no normalisation, no case folding).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"

namespace orrimund {

// The counter naming one generation of a canonical corpus.
using GenerationId = uint64_t;

inline constexpr size_t kCorpusIdMaxBytes = 128;
inline constexpr size_t kRecordIdMaxBytes = 512;
inline constexpr size_t kChunkKeyMaxBytes = 512;
inline constexpr size_t kIdentifierMaxBytes = 64;

// Accepts text matching [A-Za-z_][A-Za-z0-9_]{0,63} over ASCII; otherwise
// fails with InvalidIdentity (kind, a copy of text, "must match ...").
// REQUIRES: kind refers to static text (it is kept in the error).
Status validate_identifier(std::string_view kind, std::string_view text);

// Accepts any well-formed UTF-8 text of 1 to max_bytes bytes, unchanged;
// otherwise fails with InvalidIdentity (kind, a copy of text,
// "must contain 1-<max_bytes> UTF-8 bytes").
// REQUIRES: kind refers to static text (it is kept in the error).
Status validate_byte_exact_id(std::string_view kind, std::string_view text, size_t max_bytes);

// One identifier type per Rule. A Rule provides kKind (the name used in
// messages) and a static `Status check(std::string_view)`.
template <typename Rule>
class Identifier {
 public:
  // Validates and builds. The owned form moves the text in without copying
  // on success and frees it on failure; the error holds its own copy.
  static Result<Identifier> create(std::string text) {
    ORRIMUND_TRY(Rule::check(text));
    return Identifier(std::move(text));
  }
  static Result<Identifier> create(std::string_view text) {
    ORRIMUND_TRY(Rule::check(text));
    return Identifier(std::string(text));
  }
  static Result<Identifier> create(const char* text) { return create(std::string_view(text)); }

  // Takes text as it is, without the rule. For readers of stored data, which
  // keep identifiers exactly as written and check the structure elsewhere.
  static Identifier unchecked(std::string text) { return Identifier(std::move(text)); }

  const std::string& as_str() const { return text_; }
  size_t byte_length() const { return text_.size(); }
  // Releases the text.
  std::string into_string() && { return std::move(text_); }

  friend bool operator==(const Identifier&, const Identifier&) = default;
  friend std::strong_ordering operator<=>(const Identifier&, const Identifier&) = default;
  // Against raw text, for lookups in maps ordered with std::less<>.
  friend bool operator==(const Identifier& a, std::string_view b) { return a.text_ == b; }
  friend std::strong_ordering operator<=>(const Identifier& a, std::string_view b) {
    return std::string_view(a.text_) <=> b;
  }

 private:
  explicit Identifier(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

namespace identifier_rules {
struct CorpusId {
  static constexpr std::string_view kKind = "CorpusId";
  static Status check(std::string_view text) {
    return validate_byte_exact_id(kKind, text, kCorpusIdMaxBytes);
  }
};
struct RecordId {
  static constexpr std::string_view kKind = "RecordId";
  static Status check(std::string_view text) {
    return validate_byte_exact_id(kKind, text, kRecordIdMaxBytes);
  }
};
struct ChunkKey {
  static constexpr std::string_view kKind = "ChunkKey";
  static Status check(std::string_view text) {
    return validate_byte_exact_id(kKind, text, kChunkKeyMaxBytes);
  }
};
struct RecordType {
  static constexpr std::string_view kKind = "RecordType";
  static Status check(std::string_view text) { return validate_identifier(kKind, text); }
};
struct FieldName {
  static constexpr std::string_view kKind = "FieldName";
  static Status check(std::string_view text) { return validate_identifier(kKind, text); }
};
}  // namespace identifier_rules

using CorpusId = Identifier<identifier_rules::CorpusId>;      // 1-128 bytes
using RecordId = Identifier<identifier_rules::RecordId>;      // 1-512 bytes
using ChunkKey = Identifier<identifier_rules::ChunkKey>;      // 1-512 bytes
using RecordType = Identifier<identifier_rules::RecordType>;  // identifier pattern
using FieldName = Identifier<identifier_rules::FieldName>;    // identifier pattern

}  // namespace orrimund

template <typename Rule>
struct std::hash<orrimund::Identifier<Rule>> {
  size_t operator()(const orrimund::Identifier<Rule>& id) const noexcept {
    return std::hash<std::string_view>()(id.as_str());
  }
};
