/*
 * Builds graph errors and renders their messages. Each error holds three text slots and a count of
 * those in use; the constructors fix the count by kind (one for a plain detail, two for an invalid
 * record, three for a missing target, none for cancellation), and display() reads the slots back
 * in the order its kind's message needs. A core error converts by mapping its kind and keeping its
 * display text as the one field.
 */
#include "graph/graph_error.h"

#include <utility>

namespace orrimund::graph {
namespace {

// Only three core kinds have graph counterparts; any other core kind falls to Core.
GraphErrorKind kind_of_core(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::StaleCandidateScope:
      return GraphErrorKind::StaleGeneration;
    case ErrorKind::DimensionMismatch:
      return GraphErrorKind::DimensionMismatch;
    case ErrorKind::MissingEmbedding:
      return GraphErrorKind::MissingEmbedding;
    default:
      return GraphErrorKind::Core;
  }
}

}  // namespace

// The detail fills the first slot with a count of one, e.g. (InvalidQuery, "x") has fields() {"x"}
// and displays "invalid graph query: x".
GraphError::GraphError(GraphErrorKind kind, std::string detail)
    : GraphError(kind, {std::move(detail), {}, {}}, 1) {}

GraphError GraphError::invalid_record(std::string record_id, std::string message) {
  // Record ID first, then the message, matching display's "invalid graph record 'id': message".
  return GraphError(GraphErrorKind::InvalidRecord, {std::move(record_id), std::move(message), {}},
                    2);
}

GraphError GraphError::missing_target(std::string relationship, std::string record_id,
                                      std::string target) {
  return GraphError(GraphErrorKind::MissingTarget,
                    {std::move(relationship), std::move(record_id), std::move(target)}, 3);
}

GraphError GraphError::cancelled() {
  // A count of zero makes fields() empty; display uses its fixed text.
  return GraphError(GraphErrorKind::Cancelled, {}, 0);
}

// The core display text becomes the single detail, so Core reads "Orrimund core operation failed:
// " plus that text, while DimensionMismatch and MissingEmbedding show it alone.
GraphError::GraphError(const OrrimundError& core)
    : GraphError(kind_of_core(core.kind()), core.display()) {}

std::string GraphError::display() const {
  // Reading the first slot is defined even for Cancelled, since the array always holds three
  // strings and unused ones are empty.
  const std::string& first = fields_[0];
  switch (kind_) {
    case GraphErrorKind::InvalidSchema:
      return "invalid graph schema: " + first;
    case GraphErrorKind::InvalidRecord:
      return "invalid graph record '" + first + "': " + fields_[1];
    case GraphErrorKind::InvalidQuery:
      return "invalid graph query: " + first;
    case GraphErrorKind::DimensionMismatch:
    case GraphErrorKind::MissingEmbedding:
      return first;
    case GraphErrorKind::InvalidSnapshot:
      return "invalid graph snapshot: " + first;
    case GraphErrorKind::StaleGeneration:
      return "stale graph generation: " + first;
    case GraphErrorKind::IncompatibleVersion:
      return "incompatible graph version: " + first;
    case GraphErrorKind::Unavailable:
      return "graph unavailable: " + first;
    case GraphErrorKind::WriterActive:
      return "graph database writer is already active for '" + first + "'";
    case GraphErrorKind::MissingTarget:
      return "relationship '" + first + "' from record '" + fields_[1] +
             "' references missing target '" + fields_[2] + "'";
    case GraphErrorKind::LimitExceeded:
      return "graph query limit exceeds the engine safety cap: " + first;
    case GraphErrorKind::Cancelled:
      return "graph query was cancelled";
    case GraphErrorKind::Timeout:
      return "graph operation timed out: " + first;
    case GraphErrorKind::Core:
      return "Orrimund core operation failed: " + first;
  }
  // Reached only for a value outside the enumerators, since every named kind returns inside the
  // switch.
  return first;
}

}  // namespace orrimund::graph
