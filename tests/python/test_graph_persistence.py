import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

from orrimund_graph import GraphError, StaleGraphSelectionError
from orrimund_graph._native import (
    _GraphDatabase,
    _GraphDatabaseBuilder,
    _GraphRetrievalDatabase,
    _GraphRetrievalDatabaseBuilder,
)

LIMITS = (8, 1000, 100, 1 << 20)
SCHEMA = {
    "version": 1,
    "record_nodes": [{"record_type": "paper", "node_type": "Paper", "queryable_fields": []}],
    "relationships": [{
        "relationship_type": "cites", "source_node_type": "Paper", "target_node_type": "Paper",
        "source_field": ["cites"], "cardinality": "Many", "missing_target": "Error",
        "duplicate_references": "Error", "allow_self_edge": False,
        "inverse_relationship": None,
    }],
    "chunk_nodes": None,
}


def batch(record_id, cites, embedding=None):
    chunk = {"key": "k", "text": f"text of {record_id}"}
    if embedding is not None:
        chunk["embedding"] = embedding
    return {"record": {"id": record_id, "record_type": "paper",
                       "fields": {"cites": {"List": [{"String": c} for c in cites]}}},
            "chunks": [chunk]}


def graph_database():
    builder = _GraphDatabaseBuilder("papers", json.dumps(SCHEMA))
    builder.add(json.dumps([batch("a", ["b"]), batch("b", ["c"]), batch("c", [])]))
    return builder.build()


def retrieval_database():
    builder = _GraphRetrievalDatabaseBuilder("papers", json.dumps(SCHEMA), encoding="f32")
    builder.add(json.dumps([batch("a", ["b"], [1.0, 0.0]), batch("b", ["c"], [0.0, 1.0]),
                            batch("c", [], [1.0, 1.0])]))
    return builder.build()


def walk(database):
    selection = database.query_nodes([("Paper", "a", None)], [("cites", "outgoing", 0, 2)],
                                     LIMITS)
    return [(m["node"]["record_id"], m["depth"]) for m in selection.materialize()["matches"]]


@pytest.mark.parametrize("make, cls", [(graph_database, _GraphDatabase),
                                       (retrieval_database, _GraphRetrievalDatabase)])
def test_round_trip_and_leases(tmp_path, make, cls):
    database = make()
    report = database.save(tmp_path / "db")
    assert list(report) == ["corpus_bytes", "schema_bytes", "graph_bytes"]
    assert (report["corpus_bytes"] > 0) == (cls is _GraphDatabase)
    assert cls.validate(str(tmp_path / "db")) is None
    loaded = cls.load(tmp_path / "db")
    assert walk(loaded) == walk(database) == [("a", 0), ("b", 1), ("c", 2)]
    assert json.loads(loaded.records_json(["a"]))[0]["id"] == "a"

    # The loaded database pins its generation through later saves.
    snapshots = tmp_path / "db" / ".snapshots"
    first = set(os.listdir(snapshots))
    database.save(tmp_path / "db")
    assert first < set(os.listdir(snapshots))
    loaded.close()
    database.save(tmp_path / "db")
    assert len(os.listdir(snapshots)) == 1 and not first & set(os.listdir(snapshots))

    with pytest.raises(GraphError, match="has been closed"):
        loaded.save(tmp_path / "other")


def test_scoped_search_after_reload(tmp_path):
    database = retrieval_database()
    database.save(tmp_path / "db")
    loaded = _GraphRetrievalDatabase.load(tmp_path / "db")
    selection = loaded.query_nodes([("Paper", "b", None)], [("cites", "outgoing", 0, 1)], LIMITS)
    hits = loaded.search([1.0, 1.0], selection=selection)
    assert sorted(hit["document_id"] for hit in hits) == ["b", "c"]
    # A selection of the database it was saved from is of the same corpus
    # state, so the loaded database takes it too.
    original = database.query_nodes([("Paper", "b", None)], [("cites", "outgoing", 0, 1)],
                                    LIMITS)
    assert loaded.search([1.0, 1.0], selection=original) == hits


@pytest.mark.parametrize("damage, message", [
    (lambda root: (root / "manifest.json").write_text("{"),
     "invalid graph snapshot: could not decode graph manifest: "),
    (lambda root: (root / "manifest.json").unlink(),
     "invalid graph snapshot: could not read graph manifest '"),
])
def test_damaged_directories(tmp_path, damage, message):
    graph_database().save(tmp_path / "db")
    damage(tmp_path / "db")
    for call in (_GraphDatabase.load, _GraphDatabase.validate):
        with pytest.raises(GraphError) as raised:
            call(tmp_path / "db")
        assert str(raised.value).startswith(message)


def test_kinds_do_not_mix(tmp_path):
    retrieval_database().save(tmp_path / "db")
    with pytest.raises(GraphError, match=r"unsupported graph database capability format "
                                         r"version 2 \(graph_retrieval\)"):
        _GraphDatabase.load(tmp_path / "db")
    with pytest.raises(ValueError, match="embedded null byte"):
        _GraphDatabase.load("bad\0path")


def test_a_second_writer_fails_at_once(tmp_path):
    root = tmp_path / "db"
    graph_database().save(root)
    # Another process holds the writer lock, as a running save would.
    holder = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(f"""
            import fcntl, sys
            lock = open({str(root / ".writer.lock")!r}, "a")
            fcntl.flock(lock, fcntl.LOCK_EX)
            print("held", flush=True)
            sys.stdin.read()
        """)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        with pytest.raises(GraphError, match=f"graph database writer is already active for "
                                             f"'{root}'"):
            graph_database().save(root)
    finally:
        holder.communicate("")
    graph_database().save(root)
