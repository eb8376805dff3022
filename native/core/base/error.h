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
    requires std::is_constructible_v<Variant, Alternative&&>
  OrrimundError(Alternative&& alternative)  // NOLINT: implicit by design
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

// An InvalidFormat error with `detail`, ready to return as any Result.
std::unexpected<OrrimundError> invalid_format(std::string detail);

}  // namespace orrimund

// The early returns. Both are statements, never values: a return from the
// middle of a larger expression would skip the destructors of what that
// expression had already built.
//
// ORRIMUND_TRY(expr): evaluates an expression yielding std::expected and, on
// error, returns that error from the enclosing function.
#define ORRIMUND_TRY(...)                                              \
  do {                                                                 \
    auto&& orrimund_try_result_ = (__VA_ARGS__);                       \
    if (!orrimund_try_result_) {                                       \
      return std::unexpected(std::move(orrimund_try_result_).error()); \
    }                                                                  \
  } while (false)

// ORRIMUND_ASSIGN_OR_RETURN(lhs, expr): evaluates expr; on error returns it,
// otherwise moves its value into lhs, which may declare a variable
// ("const auto x") or name an existing one. Expands to several statements,
// so a braceless if or loop body cannot hold it.
#define ORRIMUND_ASSIGN_OR_RETURN(lhs, ...) \
  ORRIMUND_ASSIGN_OR_RETURN_IMPL(ORRIMUND_CONCAT(orrimund_result_, __LINE__), lhs, __VA_ARGS__)

#define ORRIMUND_CONCAT_INNER(a, b) a##b
#define ORRIMUND_CONCAT(a, b) ORRIMUND_CONCAT_INNER(a, b)
#define ORRIMUND_ASSIGN_OR_RETURN_IMPL(result, lhs, ...) \
  auto result = (__VA_ARGS__);                           \
  if (!result) {                                         \
    return std::unexpected(std::move(result).error());   \
  }                                                      \
  lhs = std::move(*result)
