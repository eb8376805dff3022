import json
import threading
import time

import pytest

from orrimund_graph import (
    GraphCancelledError,
    GraphError,
    GraphQueryError,
    GraphTimeoutError,
    InvalidGraphSchemaError,
    InvalidIdentityError,
    StaleGraphSelectionError,
)
from orrimund_graph._native import (
    _GraphCancellationToken,
    _GraphDatabase,
    _GraphDatabaseBuilder,
    _GraphSelection,
)

CONSUMED = "graph builder has already been consumed"
CLOSED = "graph database has been closed"
LIMITS = (8, 1000, 100, 1 << 20)

SCHEMA = {
    "version": 1,
    "record_nodes": [
        {"record_type": "paper", "node_type": "Paper", "queryable_fields": [["year"], ["topic"]]},
        {"record_type": "person", "node_type": "Person", "queryable_fields": []},
    ],
    "relationships": [
        {
            "relationship_type": "cites",
            "source_node_type": "Paper",
            "target_node_type": "Paper",
            "source_field": ["cites"],
            "cardinality": "Many",
            "missing_target": "Error",
            "duplicate_references": "Error",
            "allow_self_edge": False,
            "inverse_relationship": "cited_by",
        },
        {
            "relationship_type": "written_by",
            "source_node_type": "Paper",
            "target_node_type": "Person",
            "source_field": ["authors"],
            "cardinality": "Many",
            "missing_target": "Error",
            "duplicate_references": "Error",
            "allow_self_edge": False,
            "inverse_relationship": None,
        },
    ],
    "chunk_nodes": {"node_type": "Chunk", "owns_relationship": "has_chunk",
                    "inverse_relationship": "chunk_of"},
}


def tagged(value):
    """A record value in its JSON form."""
    if isinstance(value, bool):
        return {"Bool": value}
    if isinstance(value, int):
        return {"I64": value}
    if isinstance(value, str):
        return {"String": value}
    return {"List": [tagged(item) for item in value]}


def paper(record_id, cites=(), authors=(), chunks=(), **fields):
    fields = {"cites": list(cites), "authors": list(authors), **fields}
    return {
        "record": {"id": record_id, "record_type": "paper",
                   "fields": {name: tagged(value) for name, value in fields.items()},
                   "content": None},
        "chunks": [{"key": key, "text": f"{record_id} {key}",
                    "metadata": {"lang": {"String": lang}}} for key, lang in chunks],
    }


def person(record_id):
    return {"record": {"id": record_id, "record_type": "person", "fields": {}, "content": None},
            "chunks": []}


# p1 -> p2 -> p3, p1 -> p3; p1 and p3 written by ada; p2 has two chunks.
RECORDS = [
    paper("p1", cites=["p2", "p3"], authors=["ada"], year=2020, topic="graphs",
          chunks=[("a", "en")]),
    paper("p2", cites=["p3"], year=2021, topic="search", chunks=[("a", "en"), ("b", "de")]),
    paper("p3", authors=["ada"], year=True, topic="graphs"),
    person("ada"),
]


def builder(schema=SCHEMA):
    return _GraphDatabaseBuilder("corpus", json.dumps(schema))


@pytest.fixture
def database():
    b = builder()
    b.add(json.dumps(RECORDS))
    return b.build()


def paper_node(record_id):
    return ("Paper", record_id, None)


def found(selection):
    return [(m["node"]["record_id"], m["node"]["chunk_key"], m["depth"])
            for m in selection.materialize()["matches"]]


def test_build_and_traverse(database):
    selection = database.query_nodes([paper_node("p1")], [("cites", "outgoing", 1, 2)], LIMITS)
    # p3 is one hop away directly, so its two-hop arrival through p2 is not kept.
    assert found(selection) == [("p2", None, 1), ("p3", None, 1)]
    result = selection.materialize()
    assert list(result) == ["corpus_id", "generation", "matches", "truncated", "trace"]
    assert result["corpus_id"] == "corpus" and result["truncated"] is None
    assert list(result["trace"]) == ["seed_count", "visited_states", "traversed_edges",
                                     "result_count", "diagnostics", "projected_chunk_count"]
    assert result["trace"]["projected_chunk_count"] == 2 == selection.projected_chunk_count
    edge = result["matches"][0]["path"][0]
    assert edge == {
        "relationship": "cites",
        "source": {"node_type": "Paper", "record_id": "p1", "chunk_key": None},
        "target": {"node_type": "Paper", "record_id": "p2", "chunk_key": None},
        "occurrence_ordinal": 0,
        "provenance": {"schema_rule_index": 0, "source_record_id": "p1",
                       "source_field": ["cites"], "derived_inverse": False, "built_in": False},
    }


@pytest.mark.parametrize(
    "nodes, traversals, expected",
    [
        # Capitals in the direction are accepted; the inverse carries provenance of p1.
        ([paper_node("p3")], [("cited_by", "Incoming", 1, 1)], []),
        ([paper_node("p3")], [("cites", "INCOMING", 1, 1)], [("p1", None, 1), ("p2", None, 1)]),
        ([paper_node("p2")], [("has_chunk", "outgoing", 1, 1)], [("p2", "a", 1), ("p2", "b", 1)]),
        ([("Chunk", "p2", "b")], [("has_chunk", "incoming", 1, 1)], [("p2", None, 1)]),
        ([paper_node("p1")], [("cites", "outgoing", 0, 0), ("written_by", "outgoing", 1, 1)],
         [("ada", None, 1)]),
        ([paper_node("p1"), paper_node("p1")], [], [("p1", None, 0)]),
        ([paper_node("p1")], [("unknown", "outgoing", 1, 3)], []),
    ],
)
def test_traversals(database, nodes, traversals, expected):
    assert found(database.query_nodes(nodes, traversals, LIMITS)) == expected


def test_equality_seeds_distinguish_kinds(database):
    def seeds(values):
        return found(database.query_equals("Paper", ["year"], values, [], LIMITS))

    assert seeds([2020, True]) == [("p1", None, 0), ("p3", None, 0)]
    assert seeds([1]) == []  # True is a boolean, not the integer 1
    assert seeds(["2020"]) == []
    with pytest.raises(GraphQueryError, match=r"field \[FieldName\(\"lang\"\)\] is not declared"):
        database.query_equals("Paper", ["lang"], ["en"], [], LIMITS)


def test_projection_with_filter(database):
    selection = database.query_nodes([paper_node("p1")], [("cites", "outgoing", 0, 1)], LIMITS)
    projection = database.project_candidates(selection)
    assert projection == {
        "candidates": [{"record_id": "p1", "chunk_key": "a"}, {"record_id": "p2", "chunk_key": "a"},
                       {"record_id": "p2", "chunk_key": "b"}],
        "source_nodes": 3,
        "projected_chunks_before_filter": 3,
        "projected_chunks_after_filter": 3,
    }
    german = database.project_candidates(selection, where={"lang": "de"})
    assert german["candidates"] == [{"record_id": "p2", "chunk_key": "b"}]
    assert german["projected_chunks_before_filter"] == 3
    nothing = database.project_candidates(selection, where={"lang": "fr"})
    assert nothing["candidates"] == [] and nothing["projected_chunks_after_filter"] == 0


def test_records_and_chunks_json(database):
    records = json.loads(database.records_json(["p3", "nobody"]))
    assert records[0]["id"] == "p3" and records[1] is None
    chunks = json.loads(database.chunks_json([0, 99]))
    assert list(chunks[0]) == ["chunk_id", "document_id", "text", "metadata", "deleted", "version"]
    assert chunks[1] is None
    with pytest.raises(InvalidIdentityError):
        database.records_json([""])


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda d: d.query_nodes([("1Paper", "p1", None)], [], LIMITS), InvalidGraphSchemaError,
         "invalid graph schema: node type '1Paper' must match [A-Za-z_][A-Za-z0-9_]{0,63}"),
        (lambda d: d.query_nodes([("Paper", "", None)], [], LIMITS), InvalidIdentityError, None),
        (lambda d: d.query_nodes([("Paper", "p1", "")], [], LIMITS), InvalidIdentityError, None),
        (lambda d: d.query_nodes([("Paper", "p1")], [], LIMITS), TypeError, None),
        (lambda d: d.query_nodes([paper_node("p1")], [("cites", "out", 1, 1)], LIMITS),
         GraphQueryError, "unsupported graph direction 'out'"),
        (lambda d: d.query_nodes([paper_node("p1")], [("ci-tes", "outgoing", 1, 1)], LIMITS),
         InvalidGraphSchemaError, "invalid graph schema: relationship type 'ci-tes' must match"),
        (lambda d: d.query_nodes([paper_node("p1")], [("cites", "outgoing", -1, 1)], LIMITS),
         GraphQueryError,
         "traversal min_hops must be non-negative; received -1; pass zero or a positive integer"),
        (lambda d: d.query_nodes([paper_node("p1")], [], (0, 1, 1, -5)), GraphQueryError,
         "max_working_bytes must be non-negative; received -5"),
        (lambda d: d.query_nodes([paper_node("p1")], [], (0, 0, 1, 1)), GraphQueryError,
         "graph query limit exceeds the engine safety cap: visited, result, and working-byte "
         "limits must be positive"),
        (lambda d: d.query_nodes([paper_node("p9")], [], LIMITS), GraphQueryError,
         "invalid graph query: seed node NodeId { node_type: NodeType(\"Paper\"), "
         "source: Record(RecordId(\"p9\")) } is unavailable"),
        (lambda d: d.query_equals("Paper", [], [1], [], LIMITS), InvalidGraphSchemaError,
         "invalid graph schema: field paths require at least one segment"),
        (lambda d: d.query_equals("Paper", ["year"], [1.5], [], LIMITS), TypeError,
         "graph equality values must be str, int, or bool"),
        (lambda d: d.query_equals("Paper", ["year"], [1 << 64], [], LIMITS), OverflowError, None),
        (lambda d: d.query_nodes([paper_node("p1")], [], LIMITS, cancellation=object()),
         TypeError, None),
        (lambda d: d.query_nodes([paper_node("p1")], [], LIMITS, timeout_ms=-1), OverflowError,
         None),
        (lambda d: d.project_candidates(object()), TypeError, None),
    ],
)
def test_argument_errors(database, call, error, message):
    with pytest.raises(error) as raised:
        call(database)
    if message is not None:
        assert str(raised.value).startswith(message)
    assert not database.closed


def test_zero_hop_limits(database):
    assert found(database.query_nodes([paper_node("p1")], [], (0, 1, 1, 1000))) == [
        ("p1", None, 0)]
    selection = database.query_nodes([paper_node("p1")], [("cites", "outgoing", 0, 3)],
                                     (0, 10, 10, 1000))
    assert found(selection) == [("p1", None, 0)]
    assert selection.materialize()["truncated"] == "MaxHops"


def test_close(database):
    selection = database.query_nodes([paper_node("p1")], [("cites", "outgoing", 1, 1)], LIMITS)
    database.close()
    database.close()
    assert database.closed
    for call in (lambda: database.query_nodes([paper_node("p1")], [], LIMITS),
                 lambda: database.query_equals("Paper", ["year"], [1], [], LIMITS),
                 lambda: database.project_candidates(selection),
                 lambda: database.records_json([]),
                 lambda: database.chunks_json([])):
        with pytest.raises(GraphError, match=CLOSED):
            call()
    # Argument errors come before the closed check.
    with pytest.raises(GraphQueryError, match="unsupported graph direction"):
        database.query_nodes([paper_node("p1")], [("cites", "sideways", 1, 1)], LIMITS)
    assert selection.projected_chunk_count == 2
    selection.close()
    selection.close()
    assert selection.closed and selection.projected_chunk_count == 2
    with pytest.raises(StaleGraphSelectionError, match="graph selection has been closed"):
        selection.materialize()


def test_closed_selection_is_refused(database):
    selection = database.query_nodes([paper_node("p1")], [], LIMITS)
    selection.close()
    with pytest.raises(StaleGraphSelectionError, match="graph selection has been closed"):
        database.project_candidates(selection)


def test_builder_inputs():
    b = builder()
    ids = b.add(json.dumps([paper("p1", chunks=[("a", "en"), ("b", "en")]), person("ada")]))
    assert ids == [[0, 1], []]
    with_null = paper("p2")
    with_null["chunks"] = [{"key": "k", "text": "t", "embedding": None}]
    assert b.add(json.dumps([with_null])) == [[2]]
    embedded = paper("p3")
    embedded["chunks"] = [{"key": "k", "text": "t", "embedding": []}]
    with pytest.raises(ValueError,
                       match="graph-only record 'p3' chunk 'k' must not include an embedding"):
        b.add(json.dumps([paper("p4"), embedded]))
    with pytest.raises(ValueError, match="invalid graph records: "):
        b.add("{")
    with pytest.raises(ValueError, match="invalid graph records: "):
        b.upsert_record(json.dumps(paper("p5")))  # an object, not an array
    with pytest.raises(ValueError, match="expected exactly one graph record; received 2"):
        b.upsert_record(json.dumps([paper("p5"), paper("p6")]))
    with pytest.raises(ValueError, match="progressive graph records must not include public"):
        b.upsert_record(json.dumps([paper("p5", chunks=[("a", "en")])]))
    content = paper("p5")
    content["record"]["content"] = "the text"
    assert b.upsert_record(json.dumps([content])) == [3]
    database = b.build()
    # p4 was written before the failing batch and stays.
    assert [r and r["id"] for r in json.loads(database.records_json(["p4", "p3"]))] == ["p4", None]
    assert found(database.query_nodes([("Chunk", "p5", "p5")], [], LIMITS)) == [("p5", "p5", 0)]
    for call in (lambda: b.add("[]"), lambda: b.upsert_record(json.dumps([paper("x")])),
                 b.build):
        with pytest.raises(RuntimeError, match=CONSUMED):
            call()


def test_builder_errors():
    with pytest.raises(InvalidGraphSchemaError, match="invalid graph schema: "):
        _GraphDatabaseBuilder("corpus", "{")
    with pytest.raises(InvalidIdentityError):
        _GraphDatabaseBuilder("", json.dumps(SCHEMA))
    b = builder()
    b.add(json.dumps([paper("p1", cites=["nowhere"])]))
    with pytest.raises(GraphError, match="relationship 'cites' from record 'p1' references "
                                         "missing target 'nowhere'"):
        b.build()
    with pytest.raises(RuntimeError, match=CONSUMED):
        b.build()
    invalid = builder({**SCHEMA, "record_nodes": []})
    with pytest.raises(InvalidGraphSchemaError):
        invalid.build()
    for cls in (_GraphDatabase, _GraphSelection):
        with pytest.raises(TypeError):
            cls()


def chain_database(length, fan_out=1):
    """Paper i cites the next `fan_out` papers (the last ones fewer)."""
    records = [paper(f"p{i:06d}", cites=[f"p{j:06d}" for j in range(i + 1, min(i + 1 + fan_out,
                                                                                length))])
               for i in range(length)]
    b = builder()
    b.add(json.dumps(records))
    return b.build()


def test_cancellation_and_timeouts():
    # Without cancellation this walk would queue a million states.
    database = chain_database(3_000, fan_out=30)
    seed = [paper_node("p000000")]
    long_walk = [("cites", "outgoing", 1, 64)] * 32
    caps = (64, 1_000_000, 100_000, 512 << 20)

    token = _GraphCancellationToken()
    assert not token.cancelled
    with pytest.raises(GraphTimeoutError,
                       match="graph operation timed out: graph query exceeded timeout of 0 ms"):
        database.query_nodes(seed, [], LIMITS, timeout_ms=0)
    # A query that fails validation reports that, even with a time-out of 0.
    with pytest.raises(GraphQueryError):
        database.query_nodes(seed, [], (65, 1, 1, 1), timeout_ms=0)
    assert found(database.query_nodes(seed, [], LIMITS, timeout_ms=10_000)) == [
        ("p000000", None, 0)]

    errors = []

    def run():
        try:
            database.query_nodes(seed, long_walk, caps, cancellation=token)
        except Exception as error:  # noqa: BLE001 - the test inspects it
            errors.append(error)

    worker = threading.Thread(target=run)
    worker.start()
    time.sleep(0.02)
    token.cancel()
    worker.join(timeout=30)
    assert not worker.is_alive()
    assert token.cancelled
    assert len(errors) == 1 and isinstance(errors[0], GraphCancelledError)
    assert str(errors[0]) == "graph query was cancelled"
    # A cancelled token stops later queries too, with or without a time-out.
    for timeout in (None, 10_000):
        with pytest.raises(GraphCancelledError):
            database.query_nodes(seed, [], LIMITS, cancellation=token, timeout_ms=timeout)


def test_concurrent_queries_share_the_database():
    database = chain_database(2_000)
    seed = [paper_node("p000000")]
    results = []

    def run():
        selection = database.query_nodes(seed, [("cites", "outgoing", 1, 64)],
                                         (64, 1_000_000, 100_000, 512 << 20))
        results.append(len(selection.materialize()["matches"]))

    threads = [threading.Thread(target=run) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [64] * 4
