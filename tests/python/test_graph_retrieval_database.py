import json
import threading

import numpy as np
import pytest

from orrimund_graph import DimensionMismatchError, GraphError, InvalidGraphSchemaError
from orrimund_graph import InvalidIdentityError, StaleGraphSelectionError
from orrimund_graph._native import _GraphDatabaseBuilder, _GraphRetrievalDatabase
from orrimund_graph._native import _GraphRetrievalDatabaseBuilder

CONSUMED = "graph retrieval builder has already been consumed"
CLOSED = "graph retrieval database has been closed"
LIMITS = (8, 10_000, 10_000, 1 << 20)
DIMENSION = 8
WORDS = ["graph", "vector", "search", "river", "stone", "lantern"]

# Papers cite papers; references to one paper twice count once.
CITES = dict(relationship_type="cites", source_node_type="Paper", target_node_type="Paper",
             source_field=["cites"], cardinality="Many", missing_target="Error",
             duplicate_references="Deduplicate", allow_self_edge=False,
             inverse_relationship="cited_by")
SCHEMA = json.dumps({
    "version": 1,
    "record_nodes": [
        {"record_type": "paper", "node_type": "Paper", "queryable_fields": [["topic"]]},
    ],
    "relationships": [CITES],
    "chunk_nodes": None,
})


def paper(record_id, cites=(), chunks=(), content=None, topic="graphs"):
    """A record batch; `chunks` holds (key, text, embedding) triples."""
    return {
        "record": {"id": record_id, "record_type": "paper",
                   "fields": {"cites": {"List": [{"String": c} for c in cites]},
                              "topic": {"String": topic}},
                   "content": content},
        "projected_metadata": {"rid": {"String": record_id}},
        "chunks": [{"key": key, "text": text, "embedding": embedding,
                    "metadata": {"lang": {"String": "en" if len(text) % 2 else "de"}}}
                   for key, text, embedding in chunks],
    }


def random_records(count=40, seed=11, order=None):
    """Paper i cites up to three earlier papers; every fifth paper has no chunks."""
    rng = np.random.default_rng(seed)
    records = []
    for i in range(count):
        cites = sorted({f"p{int(j)}" for j in rng.integers(0, i, size=3)}) if i else []
        chunks = [(f"k{c}", " ".join(rng.choice(WORDS, size=2)),
                   rng.standard_normal(DIMENSION).tolist())
                  for c in range(0 if i % 5 == 0 else int(rng.integers(1, 3)))]
        records.append(paper(f"p{i}", cites, chunks, topic=f"t{i % 4}"))
    return records if order is None else [records[i] for i in order]


def build(records, corpus_id="corpus", **options):
    builder = _GraphRetrievalDatabaseBuilder(corpus_id, SCHEMA, **options)
    builder.add(json.dumps(records))
    return builder.build()


@pytest.fixture(scope="module")
def database():
    return build(random_records())


def query_vector(seed):
    return np.random.default_rng(seed).standard_normal(DIMENSION).astype(np.float32)


def selected_records(selection):
    return sorted(m["node"]["record_id"] for m in selection.materialize()["matches"])


@pytest.mark.parametrize("options", [{}, {"encoding": "f32", "metric": "dot_product"},
                                     {"encoding": "bf16"}])
def test_scoped_searches_equal_unscoped_searches_restricted_to_the_selection(options):
    database = build(random_records(seed=len(options)), **options)
    hits_seen = 0
    for trial in range(10):
        relationship = "cites" if trial % 2 else "cited_by"
        selection = database.query_nodes([("Paper", f"p{trial * 4 + 1}", None)],
                                         [(relationship, "outgoing", 0, 1 + trial % 3)], LIMITS)
        records = selected_records(selection)
        embedding = query_vector(trial)
        where = {"lang": "en"} if trial % 3 == 0 else None

        scoped = database.search(embedding, limit=5, where=where, selection=selection)
        everything = database.search(embedding, limit=1000, where=where)
        assert scoped == [hit for hit in everything if hit["document_id"] in records][:5]
        hits_seen += len(scoped)

        in_selection = {"rid": {"$in": records}}
        restricted = in_selection if where is None else {"$and": [in_selection, where]}
        for alpha in (0.0, 0.5, 1.0):
            assert database.hybrid_search(
                "graph river", embedding, limit=5, where=where, selection=selection,
                alpha=alpha, vector_candidates=6, keyword_candidates=6,
            ) == database.hybrid_search("graph river", embedding, limit=5, where=restricted,
                                        alpha=alpha, vector_candidates=6, keyword_candidates=6)
    assert hits_seen > 20


def test_hits_and_defaults(database):
    embedding = query_vector(1)
    hits = database.search(embedding)
    assert len(hits) == 10
    assert list(hits[0]) == ["chunk_id", "document_id", "text", "metadata", "score", "trace"]
    assert hits[0]["metadata"]["rid"] == hits[0]["document_id"]
    fused = database.hybrid_search("stone", embedding)
    assert len(fused) == 10
    assert list(fused[0]) == ["chunk_id", "document_id", "text", "metadata", "score",
                              "vector_score", "keyword_score", "matched_terms", "trace"]
    assert fused[0]["trace"]["alpha"] == 0.6
    assert database.search(embedding, limit=0, selection=None) == []


def test_selections_without_chunks_give_no_hits(database):
    embedding = query_vector(2)
    # p0 has no chunks, and cites nothing.
    for traversals in ([], [("cites", "outgoing", 1, 1)]):
        selection = database.query_nodes([("Paper", "p0", None)], traversals, LIMITS)
        assert selection.projected_chunk_count == 0
        assert database.search(embedding, selection=selection) == []
        assert database.hybrid_search("graph", embedding, selection=selection) == []


def test_selections_of_other_databases_and_closed_selections_are_refused(database):
    embedding = query_vector(3)
    generation = database.query_nodes([("Paper", "p1", None)], [], LIMITS).materialize()[
        "generation"]
    other = build(random_records(), corpus_id="other")
    foreign = other.query_nodes([("Paper", "p1", None)], [], LIMITS)
    stale = (f"stale graph generation: stale graph result belongs to corpus 'other' generation "
             f"{generation}, active is 'corpus' generation {generation}")
    for call in (lambda s: database.search(embedding, selection=s),
                 lambda s: database.hybrid_search("graph", embedding, selection=s),
                 lambda s: database.project_candidates(s)):
        with pytest.raises(StaleGraphSelectionError) as raised:
            call(foreign)
        assert str(raised.value) == stale
    # Stale before the query's own faults.
    with pytest.raises(StaleGraphSelectionError):
        database.search([1.0], selection=foreign)

    own = database.query_nodes([("Paper", "p1", None)], [], LIMITS)
    own.close()
    with pytest.raises(StaleGraphSelectionError, match="graph selection has been closed"):
        database.search(embedding, selection=own)
    with pytest.raises(TypeError, match="selection must be a _GraphSelection, got dict"):
        database.search(embedding, selection={})


def test_selection_from_another_build_of_the_same_corpus_state_follows_its_records(database):
    # The same records in another order reach the same generation with other
    # chunk IDs; the selection must still mean the records it matched.
    reordered = build(random_records(order=list(reversed(range(40)))))
    selection = reordered.query_nodes([("Paper", "p6", None)], [("cites", "outgoing", 0, 1)],
                                      LIMITS)
    records = selected_records(selection)
    embedding = query_vector(4)
    hits = database.search(embedding, limit=100, selection=selection)
    assert hits and {hit["document_id"] for hit in hits} <= set(records)
    assert hits == [hit for hit in database.search(embedding, limit=1000)
                    if hit["document_id"] in records]
    # Graph-only databases of that corpus state too.
    graph_only = _GraphDatabaseBuilder("corpus", SCHEMA)
    graph_only.add(json.dumps([{**r, "chunks": [{"key": c["key"], "text": c["text"]}
                                                for c in r["chunks"]]}
                               for r in random_records()]))
    graph_selection = graph_only.build().query_nodes([("Paper", "p6", None)],
                                                     [("cites", "outgoing", 0, 1)], LIMITS)
    assert database.search(embedding, limit=100, selection=graph_selection) == hits


def test_dimension_mismatch_is_a_graph_error_with_the_core_text(database):
    selection = database.query_nodes([("Paper", "p1", None)], [], LIMITS)
    message = ("invalid vector dimension: expected 8, got 3; use the same embedding model for "
               "indexing and queries")
    for call in (lambda: database.search([1.0, 2.0, 3.0]),
                 lambda: database.search([1.0, 2.0, 3.0], selection=selection),
                 lambda: database.hybrid_search("graph", [1.0, 2.0, 3.0], selection=selection)):
        with pytest.raises(GraphError) as raised:
            call()
        assert type(raised.value) is GraphError and str(raised.value) == message
        assert not isinstance(raised.value, DimensionMismatchError)


def test_graph_methods_and_close():
    database = build(random_records(count=10))
    selection = database.query_equals("Paper", ["topic"], ["t1"], [], LIMITS)
    assert selected_records(selection) == ["p1", "p5", "p9"]
    assert database.project_candidates(selection)["source_nodes"] == 3
    assert json.loads(database.records_json(["p1", "nobody"]))[1] is None
    assert json.loads(database.chunks_json([0]))[0]["document_id"] == "p1"

    database.close()
    database.close()
    assert database.closed
    embedding = query_vector(5)
    for call in (lambda: database.query_nodes([("Paper", "p1", None)], [], LIMITS),
                 lambda: database.query_equals("Paper", ["topic"], ["t1"], [], LIMITS),
                 lambda: database.project_candidates(selection),
                 lambda: database.records_json([]),
                 lambda: database.chunks_json([]),
                 lambda: database.search(embedding),
                 lambda: database.hybrid_search("graph", embedding, selection=selection)):
        with pytest.raises(GraphError, match=CLOSED):
            call()
    # A closed database is reported before a closed selection; argument
    # errors before either.
    selection.close()
    with pytest.raises(GraphError, match=CLOSED):
        database.search(embedding, selection=selection)
    with pytest.raises(ValueError):
        database.hybrid_search("graph", embedding, alpha=2.0)
    with pytest.raises(TypeError):
        _GraphRetrievalDatabase()


def test_concurrent_scoped_searches(database):
    selections = [database.query_nodes([("Paper", f"p{i}", None)], [("cited_by", "outgoing", 0, 3)],
                                       LIMITS) for i in range(1, 9)]
    embedding = query_vector(6)
    expected = [database.hybrid_search("graph stone", embedding, selection=s) for s in selections]
    answers = {}

    def run(worker):
        answers[worker] = [
            [database.hybrid_search("graph stone", embedding, selection=s) for s in selections]
            for _ in range(10)]

    threads = [threading.Thread(target=run, args=(worker,)) for worker in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert all(rounds == [expected] * 10 for rounds in answers.values())
    assert len(answers) == 4


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        (("", "{"), InvalidIdentityError, "CorpusId"),  # the corpus ID is checked first
        (("corpus", "{"), InvalidGraphSchemaError, "invalid graph schema: "),
        (("corpus", SCHEMA, "manhattan"), ValueError, "unsupported metric 'manhattan'"),
        (("corpus", SCHEMA, "cosine", "i4"), ValueError, "unsupported encoding 'i4'"),
    ],
)
def test_builder_argument_errors(arguments, error, message):
    with pytest.raises(error, match=message):
        _GraphRetrievalDatabaseBuilder(*arguments)


def test_builder_records_and_dimension():
    builder = _GraphRetrievalDatabaseBuilder("corpus", SCHEMA, metric="dot_product",
                                             encoding="f32")
    assert builder.dimension is None
    assert builder.upsert_record(json.dumps([paper("early", content="no vector")]), None) == []
    assert builder.dimension is None
    with pytest.raises(GraphError, match="^record 'bare' has no content to pair with the "
                                         "embedding$"):
        builder.upsert_record(json.dumps([paper("bare")]), [1.0, 0.0, 0.0])
    assert builder.upsert_record(json.dumps([paper("late", ["early"], content="late text")]),
                                 np.array([1.0, 0.5, 0.0], dtype=np.float32)) == [0]
    assert builder.dimension == 3

    missing = paper("p2", chunks=[("k", "text", [1.0, 0.0, 0.0])])
    missing["chunks"].append({"key": "m", "text": "no vector", "embedding": None})
    with pytest.raises(ValueError, match="^record 'p2' chunk 'm' is missing an embedding$"):
        builder.add(json.dumps([paper("p1", chunks=[("k", "one", [0.0, 1.0, 0.0])]), missing]))
    with pytest.raises(GraphError, match="^invalid vector dimension: expected 3, got 2"):
        builder.add(json.dumps([paper("p3", chunks=[("k", "two", [1.0, 2.0])])]))
    for bad, text in ((json.dumps(paper("x")), "invalid graph records: "),
                      (json.dumps([paper("x"), paper("y")]),
                       "expected exactly one graph record; received 2"),
                      (json.dumps([paper("x", chunks=[("k", "t", [1.0, 0.0, 0.0])])]),
                       "progressive graph records must not include public chunks")):
        with pytest.raises(ValueError, match=text):
            builder.upsert_record(bad, None)
    with pytest.raises(ValueError, match="invalid graph records: "):
        builder.add("{}")

    database = builder.build()
    assert builder.dimension is None
    # p1 came before the failing batch and stays; the chunkless record is a node.
    records = json.loads(database.records_json(["p1", "p2", "early"]))
    assert [r and r["id"] for r in records] == ["p1", None, "early"]
    cited = database.query_nodes([("Paper", "late", None)], [("cites", "outgoing", 1, 1)], LIMITS)
    assert selected_records(cited) == ["early"]
    [hit] = database.search([1.0, 0.0, 0.0], limit=1, where={"rid": "late"})
    assert hit["text"] == "late text" and hit["chunk_id"] == 0
    assert database.project_candidates(
        database.query_nodes([("Paper", "late", None)], [], LIMITS))["candidates"] == [
            {"record_id": "late", "chunk_key": "late"}]
    for call in (lambda: builder.add("[]"),
                 lambda: builder.upsert_record(json.dumps([paper("y")]), None), builder.build):
        with pytest.raises(RuntimeError, match=CONSUMED):
            call()


def test_build_failures_consume_the_builder():
    builder = _GraphRetrievalDatabaseBuilder("corpus", SCHEMA)
    builder.upsert_record(json.dumps([paper("a", content="text")]), None)
    with pytest.raises(GraphError, match="at least one searchable document is required"):
        builder.build()
    with pytest.raises(RuntimeError, match=CONSUMED):
        builder.build()
    missing_target = _GraphRetrievalDatabaseBuilder("corpus", SCHEMA)
    missing_target.add(json.dumps([paper("a", ["nowhere"], [("k", "t", [1.0])])]))
    with pytest.raises(GraphError, match="references missing target 'nowhere'"):
        missing_target.build()
