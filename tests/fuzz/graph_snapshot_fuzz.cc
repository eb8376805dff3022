// graph.bin, decoded against the corpus and schema of one of the two small
// databases the persistence tests save (first input byte even: the
// graph-only one; odd: the graph retrieval one), the rest being the
// payload. A graph that decodes answers a walk and a projection, and
// encodes to a payload that decodes again.
#include "fuzz_support.h"
#include "graph/persistence_fixture.h"
#include "graph/snapshot.h"

using namespace orrimund;
using namespace orrimund::graph;

namespace {

struct Fixture {
  CorpusIndex corpus;
  std::string schema_bytes;
  SchemaHash hash;
};

Fixture fixture_of(const CorpusIndex& corpus, const GraphSchema& schema) {
  return Fixture{corpus, canonical_bytes(schema).value(), schema_hash(schema).value()};
}

const Fixture& fixture(bool graph_only) {
  static const Fixture fixtures[] = {
      fixture_of(persistence_fixture::graph_only_database(5).corpus(),
                 persistence_fixture::papers_schema(true)),
      fixture_of(persistence_fixture::graph_retrieval_database(5).corpus(),
                 persistence_fixture::papers_schema(false)),
  };
  return fixtures[graph_only ? 0 : 1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const Fixture& f = fixture(data[0] % 2 == 0);
  GraphExpected<GraphEngine> engine =
      decode_snapshot(f.corpus, f.schema_bytes, f.hash, fuzz::as_text(data + 1, size - 1));
  if (!engine)
    return 0;
  const GraphCorpusView view(f.corpus, *engine);
  GraphExpected<GraphResult> result =
      view.graph_query(persistence_fixture::walk_from_first_paper(), nullptr);
  if (result)
    (void)view.project_candidate_identities(*result, nullptr);
  GraphExpected<GraphSnapshotPayload> encoded =
      encode_snapshot(*engine, f.corpus.corpus_id(), f.corpus.generation());
  fuzz::require(encoded.has_value(), "a decoded graph encodes");
  fuzz::require(
      decode_snapshot(f.corpus, encoded->schema_bytes, encoded->schema_hash, encoded->payload)
          .has_value(),
      "an encoded graph decodes");
  return 0;
}
