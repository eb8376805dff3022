"""The public database classes: building, searching, traversals, progress,
persistence with refresh, async variants and typed results."""

import asyncio
import dataclasses
import datetime as dt
import inspect
import json
import threading

import numpy as np
import pytest

import orrimund_graph
from orrimund_graph import (CancellationToken, Chunk, ChunkNodes, GraphCancelledError,
                            GraphDatabase, GraphRetrievalDatabase, GraphSchema, HybridHit,
                            Node, NodeMapping, OperationStoppedError, Progress, Record,
                            Relationship, RetrievalDatabase, RetrievalDatabaseBuilder, SearchHit,
                            StaleGraphSelectionError, equals, incoming, outgoing)
from orrimund_graph._native import _GraphRetrievalDatabaseBuilder

SCHEMA = GraphSchema(
    nodes=[NodeMapping("paper", "Paper", queryable_fields=["topic"]),
           NodeMapping("author", "Author")],
    relationships=[Relationship("cites", "Paper", "Paper", field="cites"),
                   Relationship("written_by", "Paper", "Author", field="author",
                                cardinality="One")],
    chunk_nodes=ChunkNodes("Chunk", owns="has_chunk"),
)
# p0 -> p1 -> p2 -> p3, and p0 -> p2; everything by a0 except p3.
CITES = {"p0": ["p1", "p2"], "p1": ["p2"], "p2": ["p3"], "p3": []}


def papers():
    records = [Record("a0", "author"), Record("a1", "author")]
    for i, (paper, cites) in enumerate(CITES.items()):
        embedding = np.eye(4, dtype=np.float32)[i]
        records.append(Record(
            paper, "paper", fields={"cites": cites, "topic": "odd" if i % 2 else "even",
                                    "author": "a1" if paper == "p3" else "a0"},
            metadata={"position": i},
            chunks=[Chunk("body", f"paper {paper} about lanterns", embedding=embedding)]))
    return records


@pytest.fixture
def graph():
    with GraphRetrievalDatabase.create("papers", SCHEMA, papers(), encoding="float32") as db:
        yield db


def record_ids(selection):
    return [node.record_id for node in selection.nodes]


@pytest.mark.parametrize("steps, expected", [
    ((outgoing("cites"),), ["p1", "p2"]),
    ((outgoing("cites", hops=2),), ["p2", "p3"]),
    ((outgoing("cites", hops=(1, 3)),), ["p1", "p2", "p3"]),
    ((outgoing("cites", hops=(0, 1)),), ["p0", "p1", "p2"]),
    ((outgoing("cites"), outgoing("written_by")), ["a0"]),
    ((outgoing("cites", hops=(1, 3)), outgoing("written_by")), ["a0", "a1"]),
    ((), ["p0"]),
])
def test_traversals_from_a_node(graph, steps, expected):
    assert sorted(record_ids(graph.traverse(Node("Paper", "p0"), *steps))) == expected


def test_traversal_seeds_and_directions(graph):
    assert record_ids(graph.traverse(equals("Paper", "topic", "odd"))) == ["p1", "p3"]
    assert record_ids(graph.traverse(
        [Node("Paper", "p2"), Node("Paper", "p3")], incoming("cites"))) == ["p0", "p1", "p2"]
    by_author = graph.traverse(Node("Author", "a1"), incoming("written_by"))
    assert record_ids(by_author) == ["p3"]
    chunks = graph.traverse(Node("Paper", "p1"), outgoing("has_chunk"))
    assert chunks.nodes == [Node("Chunk", "p1", "body")]


def test_a_selection_carries_paths_trace_and_chunks(graph):
    with graph.traverse(Node("Paper", "p0"), outgoing("cites", hops=(1, 2))) as selection:
        assert len(selection) == 3 and selection.truncated is None
        deepest = selection.matches[-1]
        assert (deepest.node.record_id, deepest.depth) == ("p3", 2)
        assert [(e.source.record_id, e.target.record_id) for e in deepest.path] == [
            ("p0", "p2"), ("p2", "p3")]
        assert deepest.path[0].provenance.source_field == ["cites"]
        assert selection.trace.result_count == 3
        assert selection.projected_chunk_count == 3
        projection = selection.chunks(where={"position": {"$gte": 2}})
        assert [c.record_id for c in projection.candidates] == ["p2", "p3"]
        assert [r.id for r in selection.records()] == ["p1", "p2", "p3"]
    assert selection.closed


def test_limits_truncate_and_time_outs_and_cancellation_raise(graph):
    start = Node("Paper", "p0")
    assert graph.traverse(start, outgoing("cites", hops=(1, 3)), limit=1).truncated == "MaxResults"
    assert graph.traverse(start, outgoing("cites", hops=(1, 3)), max_hops=1).truncated == "MaxHops"
    token = CancellationToken()
    token.cancel()
    with pytest.raises(GraphCancelledError):
        graph.traverse(start, outgoing("cites"), cancellation=token)
    with pytest.raises(ValueError, match="timeout"):
        graph.traverse(start, outgoing("cites"), timeout=-1)
    assert len(graph.traverse(start, outgoing("cites"), timeout=10)) == 2


@pytest.mark.parametrize("hops", [-1, 65, (2, 1), True])
def test_bad_hop_counts_are_refused(hops):
    with pytest.raises((ValueError, TypeError), match="hops"):
        outgoing("cites", hops=hops)


def test_searches_confined_to_a_selection(graph):
    query = [0.1, 0.2, 0.3, 0.4]
    everything = graph.search(query, limit=10)
    assert [hit.document_id for hit in everything] == ["p3", "p2", "p1", "p0"]
    assert all(isinstance(hit, SearchHit) for hit in everything)
    cited = graph.traverse(Node("Paper", "p0"), outgoing("cites"))
    assert [hit.document_id for hit in graph.search(query, selection=cited)] == ["p2", "p1"]
    hybrid = graph.hybrid_search("lanterns", query, selection=cited, alpha=0.5)
    assert [hit.document_id for hit in hybrid] == ["p2", "p1"]
    assert isinstance(hybrid[0], HybridHit) and hybrid[0].trace.alpha == 0.5


def test_typed_results_have_the_fields_of_the_engines_dictionaries(graph):
    native = graph._native
    raw_hit = native.search(np.ones(4, dtype=np.float32))[0]
    raw_hybrid = native.hybrid_search("paper", np.ones(4, dtype=np.float32))[0]
    for cls, raw in [(SearchHit, raw_hit), (HybridHit, raw_hybrid),
                     (orrimund_graph.HybridTrace, raw_hybrid["trace"]),
                     (orrimund_graph.DatabaseStats, native.stats())]:
        assert [f.name for f in dataclasses.fields(cls)] == list(raw)


def test_retrieval_database_accepts_the_encoding_and_metric_names_people_type():
    records = [Record("r", "doc", chunks=[Chunk("c", "t", embedding=[3.0, 4.0])])]
    for encoding in ["int8", "I8", "float16", "half", "bfloat16", "float32", np.float16,
                     np.dtype("int8")]:
        for metric in ["cosine", "dot", "inner_product"]:
            db = RetrievalDatabase.create("c", records, encoding=encoding, metric=metric)
            assert db.search([1.0, 0.0])[0].document_id == "r"
    for unsupported in ["int4", "binary"]:
        with pytest.raises(ValueError, match=f"unsupported encoding '{unsupported}'"):
            RetrievalDatabase.create("c", records, encoding=unsupported)
    with pytest.raises(ValueError, match="unsupported metric 'l2'"):
        RetrievalDatabase.create("c", records, metric="l2")


def test_queries_may_be_strided_views_and_filters_may_hold_datetimes():
    moment = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    records = [Record(f"r{i}", "doc", chunks=[Chunk("c", "t", [1.0, float(i)],
                                                    {"at": moment + dt.timedelta(days=i)})])
               for i in range(3)]
    db = RetrievalDatabase.create("c", records, encoding="f32", metric="dot")
    queries = np.array([[0.0, 5.0], [1.0, 9.0]], dtype=np.float32)
    where = {"at": {"$gte": moment + dt.timedelta(days=1)}}
    hits = db.search(queries[:, 1], where=where)
    assert [hit.document_id for hit in hits] == ["r2", "r1"]
    with pytest.raises(ValueError, match="naive datetime"):
        db.search([1.0, 0.0], where={"at": dt.datetime(2024, 1, 1)})


def test_selection_is_refused_by_a_retrieval_database():
    db = RetrievalDatabase.create("c", [Record("r", "d", chunks=[Chunk("c", "t", [1.0])])])
    with pytest.raises(TypeError, match="GraphRetrievalDatabase"):
        db.search([1.0], selection=object())


def test_progress_reports_each_batch_and_stops_when_asked():
    records = [Record(f"r{i}", "doc", chunks=[Chunk("c", "t", [1.0, float(i)])])
               for i in range(5)]
    seen = []
    RetrievalDatabase.create("c", records, batch_size=2, progress=seen.append)
    assert [(p.task, p.done, p.total) for p in seen] == [
        ("ingest", 0, 5), ("ingest", 2, 5), ("ingest", 4, 5), ("ingest", 5, 5),
        ("build", 0, 1), ("build", 1, 1)]

    builder = RetrievalDatabaseBuilder("c")
    with pytest.raises(OperationStoppedError, match="ingest stopped .* after 2 of 5 records"):
        builder.add(records, batch_size=2, progress=lambda p: p.done < 2)
    with pytest.raises(OperationStoppedError, match="build stopped"):
        builder.build(progress=lambda p: False)
    # Neither stop consumed the builder: the first batch is there to build.
    assert [h.document_id for h in builder.build().search([1.0, 0.0], limit=9)] == ["r0", "r1"]


def test_progress_from_a_generator_learns_the_total_at_the_end():
    records = (Record(f"r{i}", "doc", chunks=[Chunk("c", "t", [1.0])]) for i in range(5))
    seen = []

    def stop_at_the_end(report):
        seen.append(report)
        return False if report.done == 5 else None

    RetrievalDatabase.create("c", records, batch_size=2, progress=stop_at_the_end)
    assert [(p.done, p.total) for p in seen if p.task == "ingest"] == [
        (0, None), (2, None), (4, None), (5, 5)]


def test_progress_true_shows_a_tqdm_bar(capsys):
    pytest.importorskip("tqdm")
    RetrievalDatabase.create("c", [Record("r", "doc", chunks=[Chunk("c", "t", [1.0])])],
                             progress=True)
    assert "ingest" in capsys.readouterr().err


def test_a_stopped_save_writes_nothing(graph, tmp_path):
    with pytest.raises(OperationStoppedError):
        graph.save(tmp_path / "db", progress=lambda p: False)
    assert not (tmp_path / "db").exists()


@pytest.mark.parametrize("kind", ["retrieval", "graph", "graph_retrieval"])
def test_save_load_as_context_manager_and_refresh(kind, tmp_path):
    def create(records):
        if kind == "retrieval":
            return RetrievalDatabase.create("c", records)
        if kind == "graph":
            for record in records:
                record.chunks = []
            return GraphDatabase.create("c", SCHEMA, records)
        return GraphRetrievalDatabase.create("c", SCHEMA, records)

    cls = {"retrieval": RetrievalDatabase, "graph": GraphDatabase,
           "graph_retrieval": GraphRetrievalDatabase}[kind]
    path = tmp_path / "db"
    def papers_held(reader):
        if kind == "retrieval":
            return len(reader.search([0, 0, 0, 1.0], limit=10))
        return sum(record is not None for record in reader.records(list(CITES)))

    authors_and_p3 = papers()[:2] + papers()[-1:]
    create(authors_and_p3).save(path)
    cls.validate(path)
    with cls.load(path) as reader:
        assert reader.refresh() is False
        create(papers()).save(str(path))
        assert papers_held(reader) == 1
        assert reader.refresh() is True
        assert reader.refresh() is False
        assert papers_held(reader) == 4
    assert reader.closed
    with pytest.raises(RuntimeError, match="load"):
        create(papers()).refresh()


def test_selections_from_before_a_refresh_or_from_another_database_are_stale(graph, tmp_path):
    graph.save(tmp_path / "db")
    with GraphRetrievalDatabase.load(tmp_path / "db") as reader:
        selection = reader.traverse(Node("Paper", "p0"), outgoing("cites"))
        # Other records under the same corpus id and generation: only the
        # database object tells the two apart.
        other = papers()
        other[2].fields["cites"] = ["p3"]
        GraphRetrievalDatabase.create("papers", SCHEMA, other, encoding="f32").save(
            tmp_path / "db")
        assert reader.refresh()
        for use in (lambda: reader.search([1.0, 0, 0, 0], selection=selection),
                    lambda: reader.hybrid_search("paper", [1.0, 0, 0, 0], selection=selection),
                    lambda: selection.chunks()):
            with pytest.raises(StaleGraphSelectionError, match="traverse again"):
                use()
        with pytest.raises(StaleGraphSelectionError):
            graph.search([1.0, 0, 0, 0], selection=reader.traverse(Node("Paper", "p0")))


def test_async_variants_match_the_calls_they_wrap(graph):
    query = [0.4, 0.3, 0.2, 0.1]

    async def run():
        return await asyncio.gather(
            graph.asearch(query, limit=2), graph.ahybrid_search("paper", query, limit=2),
            graph.atraverse(Node("Paper", "p0"), outgoing("cites")))

    searched, hybrid, selection = asyncio.run(run())
    assert searched == graph.search(query, limit=2)
    assert hybrid == graph.hybrid_search("paper", query, limit=2)
    assert selection.nodes == graph.traverse(Node("Paper", "p0"), outgoing("cites")).nodes


def test_a_write_beside_a_running_call_fails_at_once():
    # A traversal that would queue a million states holds the database while
    # close() is tried from this thread.
    count = 3000
    records = [Record(f"p{i}", "paper", fields={"cites": [f"p{(i + j) % count}" for j in (1, 2, 3)],
                                              "topic": "t", "author": "a"})
               for i in range(count)] + [Record("a", "author")]
    db = GraphDatabase.create("c", SCHEMA, records)
    token = CancellationToken()
    started = threading.Event()
    failures = []

    def walk():
        started.set()
        try:
            db.traverse(Node("Paper", "p0"), outgoing("cites", hops=(1, 64)), limit=100_000,
                        cancellation=token)
        except GraphCancelledError:
            pass
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(error)

    thread = threading.Thread(target=walk)
    thread.start()
    started.wait()
    try:
        for _ in range(1000):
            try:
                db.close()
            except RuntimeError as error:
                assert "Already borrowed" in str(error)
                break
        else:
            pytest.skip("the traversal finished before close() was tried")
    finally:
        token.cancel()
        thread.join()
    assert not failures


def test_every_public_callable_is_documented():
    undocumented = []
    for name in orrimund_graph.__all__:
        value = getattr(orrimund_graph, name)
        if not callable(value) or isinstance(value, type) and issubclass(value, BaseException):
            continue
        if not inspect.getdoc(value):
            undocumented.append(name)
        if isinstance(value, type):
            for attribute, member in vars(value).items():
                if attribute.startswith("_") or not (callable(member) or
                                                     isinstance(member, (property, classmethod,
                                                                         staticmethod))):
                    continue
                if not inspect.getdoc(getattr(value, attribute)):
                    undocumented.append(f"{name}.{attribute}")
    assert undocumented == []
