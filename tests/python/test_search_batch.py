"""Batch vector search: each query's hits equal, score bits included, what a
search for that query alone returns, for every encoding, metric, filter,
limit and batch size; and the arguments a batch refuses."""

import struct

import numpy as np
import pytest

from orrimund_graph import (Chunk, DimensionMismatchError, FilterError, GraphRetrievalDatabase,
                            GraphSchema, Node, NodeMapping, Record, RetrievalDatabase)
from orrimund_graph._native import Index

DIM = 37  # not a multiple of any kernel's step
ROWS = 700  # several blocks of rows
WHERE = {
    "none": None,
    "indexed": {"bucket": 2},  # answered by the metadata index alone
    "checked": {"weight": {"$gte": 0.25}},  # a range, checked row by row
    "nothing": {"bucket": 99},
}


def exact(hits):
    """Hits with each score's float32 bits, so that equal means bit-identical."""
    return [dict(hit, score=struct.pack("<f", hit["score"])) for hit in hits]


@pytest.fixture(scope="module", params=[(encoding, metric)
                                        for encoding in ["f32", "f16", "bf16", "i8"]
                                        for metric in ["cosine", "dot_product"]],
                ids=lambda p: "-".join(p))
def index(request):
    encoding, metric = request.param
    rng = np.random.default_rng(5)
    vectors = rng.standard_normal((ROWS, DIM)).astype(np.float32)
    vectors[::50] *= 100  # rows of other magnitudes
    vectors[7] = vectors[8]  # a tie, broken by chunk id
    ix = Index(DIM, metric=metric, encoding=encoding)
    ix.add([{"id": f"d{start}",
             "chunks": [{"text": f"chunk {row}", "embedding": vectors[row],
                         "metadata": {"bucket": row % 5, "weight": float(row % 4) / 4}}
                        for row in range(start, start + 10)]}
            for start in range(0, ROWS, 10)])
    ix.delete_document("d30")  # tombstoned rows that no search may return
    return ix


def queries(count):
    rng = np.random.default_rng(count)
    matrix = rng.standard_normal((count, DIM)).astype(np.float32)
    if count > 2:
        matrix[1] = 0.0  # scores every row 0 (cosine leaves it unscaled)
        matrix[2] = matrix[0]
    return matrix


@pytest.mark.parametrize("count", [1, 3, 40])
@pytest.mark.parametrize("limit", [0, 1, 10, 1000])
@pytest.mark.parametrize("where", list(WHERE))
def test_each_query_gets_what_it_gets_alone(index, count, limit, where):
    matrix = queries(count)
    batch = index.search_batch(matrix, limit=limit, where=WHERE[where])
    assert len(batch) == count
    for row, hits in zip(matrix, batch):
        assert exact(hits) == exact(index.search(row, limit=limit, where=WHERE[where]))
    if limit == 1000 and where == "none":
        assert len(batch[0]) == index.active_chunk_count


def test_limit_defaults_to_ten_and_the_batch_may_be_any_view():
    ix = Index(4, encoding="f32")
    ix.add([{"id": "d", "chunks": [{"text": str(i), "embedding": [float(i), 1, 0, 0]}
                                   for i in range(30)]}])
    matrix = np.arange(24, dtype=np.float64).reshape(6, 4)[::2]  # strided float64: converted
    batch = ix.search_batch(matrix)
    assert [len(hits) for hits in batch] == [10, 10, 10]
    assert batch == [ix.search(row) for row in matrix]


@pytest.mark.parametrize("embeddings, error, message", [
    (np.zeros(DIM, dtype=np.float32), ValueError,
     "embeddings must be a 2-D array; received 1 dimensions"),
    (np.zeros((2, 1, DIM), dtype=np.float32), ValueError,
     "embeddings must be a 2-D array; received 3 dimensions"),
    ([[0.0] * DIM], TypeError, "embeddings must be a 2-D array of real numbers, got list"),
    (np.zeros((2, DIM - 1), dtype=np.float32), DimensionMismatchError,
     f"invalid vector dimension: expected {DIM}, got {DIM - 1}"),
])
def test_refused_batches(index, embeddings, error, message):
    with pytest.raises(error, match=message):
        index.search_batch(embeddings)


def test_errors_match_single_searches_and_an_empty_batch_answers_nothing(index):
    assert index.search_batch(np.zeros((0, DIM), dtype=np.float32)) == []
    assert index.search_batch(np.zeros((0, 5), dtype=np.float32)) == []
    with pytest.raises(FilterError) as single:
        index.search(queries(1)[0], where={"bucket": {"$gte": "x"}})
    with pytest.raises(FilterError) as batch:
        index.search_batch(queries(2), where={"bucket": {"$gte": "x"}})
    assert str(batch.value) == str(single.value)


# ---- Databases ----


def records(count, dimension=8):
    rng = np.random.default_rng(1)
    return [Record(f"r{i}", "doc", metadata={"odd": i % 2 == 1},
                   chunks=[Chunk("c", f"text {i}", rng.standard_normal(dimension))])
            for i in range(count)]


@pytest.mark.parametrize("encoding", ["int8", "float32"])
def test_retrieval_database_batches_equal_single_searches(encoding):
    with RetrievalDatabase.create("c", records(300), encoding=encoding) as db:
        matrix = np.random.default_rng(2).standard_normal((20, 8))
        for where in [None, {"odd": True}]:
            batch = db.search_batch(matrix, limit=5, where=where)
            assert batch == [db.search(row, limit=5, where=where) for row in matrix]
        raw = db._native.semantic_search_batch(matrix.astype(np.float32), limit=3)
        assert raw == [db._native.semantic_search(row.astype(np.float32), limit=3)
                       for row in matrix]
        with pytest.raises(TypeError, match="GraphRetrievalDatabase"):
            db.search_batch(matrix, selection=object())
    with pytest.raises(RuntimeError, match="retrieval database has been closed"):
        db.search_batch(matrix)


def test_public_batches_refuse_what_single_searches_refuse():
    with RetrievalDatabase.create("c", records(3)) as db:
        matrix = np.ones((3, 8))
        matrix[1, 2] = np.nan
        with pytest.raises(ValueError, match="query embedding 1 has NaN at position 2"):
            db.search_batch(matrix)
        matrix[1, 2] = np.inf
        with pytest.raises(ValueError, match="query embedding 1 has the infinite value inf"):
            db.search_batch(matrix)
        with pytest.raises(ValueError, match=r"2-D array, one query per row; got shape \(8,\)"):
            db.search_batch(np.ones(8))
        with pytest.raises(DimensionMismatchError):
            db.search_batch(np.ones((2, 7)))
        assert db.search_batch(np.ones((0, 8))) == []


def test_graph_retrieval_batches_follow_the_selection():
    schema = GraphSchema(nodes=[NodeMapping("doc", "Doc")], relationships=[])
    with GraphRetrievalDatabase.create("g", schema, records(40), encoding="f32") as db:
        matrix = np.random.default_rng(3).standard_normal((5, 8))
        selection = db.traverse([Node("Doc", f"r{i}") for i in range(0, 40, 3)])
        for where in [None, {"odd": False}]:
            for chosen in [None, selection]:
                batch = db.search_batch(matrix, limit=4, where=where, selection=chosen)
                assert batch == [db.search(row, limit=4, where=where, selection=chosen)
                                 for row in matrix]
        assert {hit.document_id for hits in db.search_batch(matrix, selection=selection)
                for hit in hits} <= {f"r{i}" for i in range(0, 40, 3)}
