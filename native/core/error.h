// The core's single error type. Every fallible core operation returns
// Result<T>: either its value or an OrrimundError. Nothing in the core throws.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace orrimund {

// One struct per error kind. Fields are listed in display order. Fields typed
// std::string_view must refer to static text (string literals).
namespace error {
struct InvalidIdentity {
  std::string_view kind;
  std::string value;
  std::string reason;
};
struct InvalidCanonicalRecordValue {
  std::string path;
  std::string reason;
};
struct InvalidCandidateScopeChunkId {
  uint64_t chunk_id;
  std::string reason;
};
struct StaleCandidateScope {
  std::string expected_corpus;
  uint64_t expected_generation;
  std::string actual_corpus;
  uint64_t actual_generation;
};
struct DimensionMismatch {
  uint64_t expected;
  uint64_t actual;
};
struct MissingEmbedding {
  std::string detail;
};
struct InvalidRangeFilter {
  std::string field;
};
struct UnsupportedEncoding {
  std::string encoding;
};
struct RetrievalCapabilityUnavailable {
  std::string_view capability;
};
struct Persistence {
  std::string operation;
  std::string path;
  std::string reason;
};
struct InvalidQueryParameter {
  std::string_view parameter;
  std::string reason;
};
struct InvalidFormat {
  std::string detail;
};
struct CorruptIndex {
  std::string file;
  std::string reason;
};
}  // namespace error

// The kinds, in the order of the variant alternatives below.
enum class ErrorKind : uint8_t {
  InvalidIdentity,
  InvalidCanonicalRecordValue,
  InvalidCandidateScopeChunkId,
  StaleCandidateScope,
  DimensionMismatch,
  MissingEmbedding,
  InvalidRangeFilter,
  UnsupportedEncoding,
  RetrievalCapabilityUnavailable,
  Persistence,
  InvalidQueryParameter,
  InvalidFormat,
  CorruptIndex,
};

inline constexpr int kErrorKindCount = 13;

// A plain, movable value: it owns its texts and carries no source error.
class OrrimundError {
 public:
  using Variant =
      std::variant<error::InvalidIdentity, error::InvalidCanonicalRecordValue,
                   error::InvalidCandidateScopeChunkId, error::StaleCandidateScope,
                   error::DimensionMismatch, error::MissingEmbedding, error::InvalidRangeFilter,
                   error::UnsupportedEncoding, error::RetrievalCapabilityUnavailable,
                   error::Persistence, error::InvalidQueryParameter, error::InvalidFormat,
                   error::CorruptIndex>;

  template <typename Alternative>
  requires std::is_constructible_v<Variant, Alternative&&> OrrimundError(
      Alternative&& alternative)  // NOLINT: implicit by design
      : value_(std::forward<Alternative>(alternative)) {}

  ErrorKind kind() const { return static_cast<ErrorKind>(value_.index()); }
  const Variant& value() const { return value_; }

  // The user-facing message: the kind's fixed template filled with its fields.
  // Cannot fail (short of running out of memory, which is fatal).
  std::string display() const;

 private:
  Variant value_;
};

template <typename T>
using Result = std::expected<T, OrrimundError>;
using Status = Result<void>;

namespace detail {
template <typename T, typename E>
T take_value(std::expected<T, E>&& result) {
  return std::move(*result);
}
template <typename E>
void take_value(std::expected<void, E>&&) {}
}  // namespace detail

}  // namespace orrimund

// Evaluates an expression yielding std::expected; on error returns that error
// from the enclosing function, otherwise yields the value (or nothing for void).
// Use it as a whole statement, a whole initializer or a whole return value,
// never beside other arguments or members being built: GCC does not destroy
// what the enclosing expression has already constructed when it returns.
#define ORRIMUND_TRY(expr)                                             \
  ({                                                                   \
    auto orrimund_try_result_ = (expr);                                \
    if (!orrimund_try_result_) {                                       \
      return std::unexpected(std::move(orrimund_try_result_).error()); \
    }                                                                  \
    ::orrimund::detail::take_value(std::move(orrimund_try_result_));   \
  })
