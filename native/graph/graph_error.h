// The single error type of the graph: schemas, building, queries and their
// controls, projection, graph snapshots and graph database directories all
// return their result or a GraphError. Core errors met on the way convert
// into it, implicitly, so ORRIMUND_TRY works on core results inside graph
// code. Nothing in the graph throws.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "core/base/error.h"

namespace orrimund::graph {

enum class GraphErrorKind : uint8_t {
  InvalidSchema,        // "invalid graph schema: {}"
  InvalidRecord,        // "invalid graph record '{record}': {}"
  InvalidQuery,         // "invalid graph query: {}"
  DimensionMismatch,    // the core text
  MissingEmbedding,     // the core text
  InvalidSnapshot,      // "invalid graph snapshot: {}"
  StaleGeneration,      // "stale graph generation: {}"
  IncompatibleVersion,  // "incompatible graph version: {}"
  Unavailable,          // "graph unavailable: {}"
  WriterActive,         // "graph database writer is already active for '{root}'"
  MissingTarget,        // relationship, record and target
  LimitExceeded,        // "graph query limit exceeds the engine safety cap: {}"
  Cancelled,            // "graph query was cancelled"
  Timeout,              // "graph operation timed out: {}"
  Core,                 // "Orrimund core operation failed: {core text}"
};

inline constexpr int kGraphErrorKindCount = 15;

// A plain, movable value that owns its texts.
class GraphError {
 public:
  // A kind whose display fills one field (every kind but InvalidRecord,
  // MissingTarget and Cancelled, which have their own constructors).
  GraphError(GraphErrorKind kind, std::string detail);
  static GraphError invalid_record(std::string record_id, std::string message);
  static GraphError missing_target(std::string relationship, std::string record_id,
                                   std::string target);
  static GraphError cancelled();

  // A core error, keeping its display text: StaleCandidateScope becomes
  // StaleGeneration, DimensionMismatch and MissingEmbedding keep their
  // names, every other kind becomes Core. Implicit by design.
  GraphError(const OrrimundError& core);  // NOLINT

  GraphErrorKind kind() const { return kind_; }
  // The fields in display order; empty for Cancelled.
  std::span<const std::string> fields() const { return {fields_.data(), field_count_}; }
  // The user-facing message. Cannot fail (short of running out of memory).
  std::string display() const;

  friend bool operator==(const GraphError&, const GraphError&) = default;

 private:
  GraphError(GraphErrorKind kind, std::array<std::string, 3> fields, uint8_t field_count)
      : kind_(kind), field_count_(field_count), fields_(std::move(fields)) {}

  GraphErrorKind kind_;
  uint8_t field_count_;
  std::array<std::string, 3> fields_;
};

template <typename T>
using GraphExpected = std::expected<T, GraphError>;
using GraphStatus = GraphExpected<void>;

}  // namespace orrimund::graph
