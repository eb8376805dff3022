"""stats() and chunk_embeddings() of Index and the database classes."""

import json

import numpy as np
import pytest

from orrimund_graph import GraphError
from orrimund_graph._native import (
    Index,
    _GraphDatabaseBuilder,
    _GraphRetrievalDatabaseBuilder,
    _RetrievalDatabaseBuilder,
)

DIMENSION = 3
ENCODINGS = ["f32", "f16", "bf16", "i8"]
# Bytes one stored vector takes, the int8 row scale included.
VECTOR_BYTES = {"f32": 4 * DIMENSION, "f16": 2 * DIMENSION, "bf16": 2 * DIMENSION,
                "i8": DIMENSION + 4}
# Largest decoding error relative to the row's largest component.
TOLERANCE = {"f32": 1e-6, "f16": 2**-11, "bf16": 2**-8, "i8": 1 / 254}
SCHEMA = json.dumps({
    "version": 1,
    "record_nodes": [{"record_type": "Note", "node_type": "Note", "queryable_fields": []}],
    "relationships": [],
    "chunk_nodes": None,
})

# Record "a" is written twice: its chunks one and two give way to four.
WRITES = [
    ("a", [("one", [1.0, 2.0, 3.0]), ("two", [0.5, -1.0, 0.25])]),
    ("b", [("three", [-2.0, 0.0, 4.0])]),
    ("a", [("four", [0.0, 3.0, -1.5])]),
]
EMBEDDINGS = {text: embedding for _, chunks in WRITES for text, embedding in chunks}
LIVE = ["four", "three"]
SUPERSEDED = ["one", "two"]


def make_index(encoding="f32", metric="cosine"):
    index = Index(DIMENSION, metric=metric, encoding=encoding)
    ids = {}
    for record_id, chunks in WRITES:
        [added] = index.add([{"id": record_id, "chunks": [
            {"text": text, "embedding": embedding} for text, embedding in chunks]}])
        ids.update(zip([text for text, _ in chunks], added["chunk_ids"]))
    return index, ids


def make_database(builder, with_embeddings=True):
    ids = {}
    for record_id, chunks in WRITES:
        batch = {"record": {"id": record_id, "record_type": "Note", "fields": {}},
                 "chunks": [{"key": text, "text": text,
                             **({"embedding": embedding} if with_embeddings else {})}
                            for text, embedding in chunks]}
        [chunk_ids] = builder.add(json.dumps([batch]))
        ids.update(zip([text for text, _ in chunks], chunk_ids))
    return builder.build(), ids


MAKERS = {
    "Index": make_index,
    "_RetrievalDatabase": lambda encoding="f32", metric="cosine": make_database(
        _RetrievalDatabaseBuilder("corpus", metric=metric, encoding=encoding)),
    "_GraphRetrievalDatabase": lambda encoding="f32", metric="cosine": make_database(
        _GraphRetrievalDatabaseBuilder("corpus", SCHEMA, metric=metric, encoding=encoding)),
}


def make_graph_database():
    return make_database(_GraphDatabaseBuilder("corpus", SCHEMA), with_embeddings=False)


@pytest.mark.parametrize("encoding", ENCODINGS)
@pytest.mark.parametrize("kind", MAKERS)
def test_stats_count_superseded_chunks_as_dead(kind, encoding):
    stats = MAKERS[kind](encoding)[0].stats()
    # The same records in a graph-only database: the same rows without vectors.
    graph = make_graph_database()[0].stats()
    assert list(graph) == ["records", "live_chunks", "dead_chunks", "live_bytes", "dead_bytes",
                           "generation"]
    assert (graph["records"], graph["live_chunks"], graph["dead_chunks"]) == (2, 2, 2)
    assert graph["live_bytes"] > 0 and graph["dead_bytes"] > 0
    assert list(stats) == list(graph)
    assert (stats["records"], stats["live_chunks"], stats["dead_chunks"]) == (2, 2, 2)
    assert stats["live_bytes"] == graph["live_bytes"] + 2 * VECTOR_BYTES[encoding]
    assert stats["dead_bytes"] == graph["dead_bytes"] + 2 * VECTOR_BYTES[encoding]


def test_index_stats_follow_deletes_and_compaction():
    index, _ = make_index()
    before = index.stats()
    assert index.delete_document("b") == 1
    deleted = index.stats()
    assert deleted["records"] == before["records"] - 1
    assert (deleted["live_chunks"], deleted["dead_chunks"]) == (1, 3)
    assert (deleted["live_bytes"] + deleted["dead_bytes"]
            == before["live_bytes"] + before["dead_bytes"])
    assert deleted["generation"] == before["generation"] + 1
    index.compact()
    compacted = index.stats()
    assert compacted["live_chunks"] == 1
    assert compacted["dead_chunks"] == compacted["dead_bytes"] == 0
    assert compacted["live_bytes"] == deleted["live_bytes"]
    assert compacted["generation"] == deleted["generation"] + 1


@pytest.mark.parametrize("metric", ["cosine", "dot_product"])
@pytest.mark.parametrize("encoding", ENCODINGS)
@pytest.mark.parametrize("kind", MAKERS)
def test_chunk_embeddings_give_back_the_stored_vectors(kind, encoding, metric):
    database, ids = MAKERS[kind](encoding, metric)
    texts = ["four", "three", "four"]
    actual = database.chunk_embeddings([ids[text] for text in texts])
    assert actual.dtype == np.float32 and actual.flags.c_contiguous
    assert actual.shape == (3, DIMENSION)
    expected = np.array([EMBEDDINGS[text] for text in texts], dtype=np.float32)
    if metric == "cosine":
        expected /= np.linalg.norm(expected, axis=1, keepdims=True)
    if (encoding, metric) == ("f32", "dot_product"):
        assert np.array_equal(actual, expected)
    scale = np.abs(expected).max(axis=1, keepdims=True)
    assert np.all(np.abs(actual - expected) <= TOLERANCE[encoding] * scale + 1e-7)
    assert database.chunk_embeddings([]).shape == (0, DIMENSION)


@pytest.mark.parametrize("kind", MAKERS)
def test_chunk_embeddings_refuse_unknown_and_superseded_ids(kind):
    database, ids = MAKERS[kind]()
    for missing in [ids["one"], ids["two"], 10**6]:
        with pytest.raises(KeyError, match=f"chunk id {missing} is unknown or deleted"):
            database.chunk_embeddings([ids["four"], missing])
    # Any sequence of ints will do, numpy arrays included.
    wanted = [ids[text] for text in LIVE]
    expected = database.chunk_embeddings(wanted)
    assert np.array_equal(database.chunk_embeddings(tuple(wanted)), expected)
    assert np.array_equal(database.chunk_embeddings(np.array(wanted, dtype=np.int64)), expected)
    for argument, error in [("12", TypeError), (7, TypeError), ([1.0], TypeError),
                            ([-1], OverflowError)]:
        with pytest.raises(error):
            database.chunk_embeddings(argument)


@pytest.mark.parametrize("make, error, message", [
    (MAKERS["_RetrievalDatabase"], RuntimeError, "retrieval database has been closed"),
    (make_graph_database, GraphError, "graph database has been closed"),
    (MAKERS["_GraphRetrievalDatabase"], GraphError, "graph retrieval database has been closed"),
])
def test_closed_databases_refuse_stats_and_embeddings(make, error, message):
    database, ids = make()
    database.close()
    with pytest.raises(error, match=message):
        database.stats()
    if hasattr(database, "chunk_embeddings"):
        with pytest.raises(error, match=message):
            database.chunk_embeddings([ids["four"]])
