/*
 * Checks the text GraphError shows for every kind and how core OrrimundError values convert into
 * graph errors. Three sorts of core error keep their own text or take the stale-generation prefix.
 * Any other core error becomes a Core error behind the core-failure prefix. A small helper shows a
 * failed core Result returning early from graph code as such an error.
 */
#include "graph/graph_error.h"

#include <gtest/gtest.h>

#include <string>

namespace orrimund::graph {
namespace {

TEST(GraphErrorTest, EveryKindHasItsDisplay) {
  struct Case {
    GraphError error;
    std::string display;
  };
  const Case cases[] = {
      {{GraphErrorKind::InvalidSchema, "x"}, "invalid graph schema: x"},
      {GraphError::invalid_record("r1", "bad"), "invalid graph record 'r1': bad"},
      {{GraphErrorKind::InvalidQuery, "x"}, "invalid graph query: x"},
      {{GraphErrorKind::DimensionMismatch, "core text"}, "core text"},
      {{GraphErrorKind::MissingEmbedding, "core text"}, "core text"},
      {{GraphErrorKind::InvalidSnapshot, "x"}, "invalid graph snapshot: x"},
      {{GraphErrorKind::StaleGeneration, "x"}, "stale graph generation: x"},
      {{GraphErrorKind::IncompatibleVersion, "x"}, "incompatible graph version: x"},
      {{GraphErrorKind::Unavailable, "x"}, "graph unavailable: x"},
      {{GraphErrorKind::WriterActive, "/db"}, "graph database writer is already active for '/db'"},
      {GraphError::missing_target("cites", "p1", "p9"),
       "relationship 'cites' from record 'p1' references missing target 'p9'"},
      {{GraphErrorKind::LimitExceeded, "x"}, "graph query limit exceeds the engine safety cap: x"},
      {GraphError::cancelled(), "graph query was cancelled"},
      {{GraphErrorKind::Timeout, "x"}, "graph operation timed out: x"},
      {{GraphErrorKind::Core, "x"}, "Orrimund core operation failed: x"},
  };
  // Ties the table to the enum: adding a kind without a display case here stops the build.
  static_assert(std::size(cases) == kGraphErrorKindCount);
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Entry i must carry kind value i, so the table is listed in enum order.
    EXPECT_EQ(static_cast<size_t>(cases[i].error.kind()), i);
    EXPECT_EQ(cases[i].error.display(), cases[i].display);
  }
}

TEST(GraphErrorTest, CoreErrorsKeepTheirText) {
  struct Case {
    OrrimundError core;
    GraphErrorKind kind;
    bool prefixed;  // shown behind "Orrimund core operation failed: "
  };
  const Case cases[] = {
      {error::DimensionMismatch{3, 4}, GraphErrorKind::DimensionMismatch, false},
      {error::MissingEmbedding{"chunk k"}, GraphErrorKind::MissingEmbedding, false},
      {error::StaleCandidateScope{"c", 1, "c", 2}, GraphErrorKind::StaleGeneration, false},
      {error::Persistence{"read", "/x", "gone"}, GraphErrorKind::Core, true},
      {error::InvalidFormat{"bad"}, GraphErrorKind::Core, true},
  };
  for (const Case& c : cases) {
    // Converted implicitly, the way graph code takes in a core error.
    const GraphError converted = c.core;
    EXPECT_EQ(converted.kind(), c.kind);
    const std::string text = c.core.display();
    // Three outcomes: Persistence and InvalidFormat gain the core prefix, the stale scope gains
    // the stale-generation prefix, and the other two show the core text unchanged.
    if (c.prefixed)
      EXPECT_EQ(converted.display(), "Orrimund core operation failed: " + text);
    else if (c.kind == GraphErrorKind::StaleGeneration)
      EXPECT_EQ(converted.display(), "stale graph generation: " + text);
    else
      EXPECT_EQ(converted.display(), text);
  }
}

// Core results propagate through graph code with the usual early return.
GraphExpected<int> doubled(Result<int> core) {
  // On failure the macro returns the core error converted to a GraphError; on success the value is
  // bound and doubled.
  ORRIMUND_ASSIGN_OR_RETURN(const int value, std::move(core));
  return 2 * value;
}

TEST(GraphErrorTest, CoreResultsPropagate) {
  // 21 passes through and doubles to 42.
  EXPECT_EQ(doubled(21).value(), 42);
  const GraphExpected<int> failed = doubled(std::unexpected(error::InvalidFormat{"bad"}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), GraphErrorKind::Core);
  EXPECT_EQ(failed.error().display(), "Orrimund core operation failed: invalid index format: bad");
}

}  // namespace
}  // namespace orrimund::graph
