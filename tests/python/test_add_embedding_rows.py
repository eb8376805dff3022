"""add(records_json, embeddings=rows) of the builders whose chunks carry
embeddings: the chunks leave "embedding" out of the JSON and take the rows of
one array, in order across the batches."""

import json

import numpy as np
import pytest

from orrimund_graph._native import _GraphRetrievalDatabaseBuilder, _RetrievalDatabaseBuilder

SCHEMA = json.dumps({
    "version": 1,
    "record_nodes": [{"record_type": "paper", "node_type": "Paper", "queryable_fields": []}],
    "relationships": [],
    "chunk_nodes": None,
})


class Retrieval:
    @staticmethod
    def builder():
        return _RetrievalDatabaseBuilder("corpus", metric="dot_product", encoding="f32")

    @staticmethod
    def search(database, query):
        return database.semantic_search(query, limit=100)


class GraphRetrieval:
    @staticmethod
    def builder():
        return _GraphRetrievalDatabaseBuilder("corpus", SCHEMA, metric="dot_product",
                                              encoding="f32")

    @staticmethod
    def search(database, query):
        return database.search(query, limit=100)


@pytest.fixture(params=[Retrieval, GraphRetrieval], ids=["retrieval", "graph_retrieval"])
def kind(request):
    return request.param


def batch(record_id, *keys, embeddings=None):
    """A record batch whose chunks have `keys`; with `embeddings`, each chunk
    carries its own in the JSON."""
    chunks = [{"key": key, "text": f"{record_id} {key}"} for key in keys]
    for chunk, embedding in zip(chunks, embeddings or []):
        chunk["embedding"] = embedding
    return {"record": {"id": record_id, "record_type": "paper", "fields": {}}, "chunks": chunks}


# Records with two, none and one chunks, so rows cross record boundaries.
KEYS = [("a", ["0", "1"]), ("b", []), ("c", ["0"]), ("d", []), ("e", ["x", "y"])]


def rows_and_json_databases(kind, rows):
    """The same records built twice: rows as the JSON's embedding lists
    (float32 values, which the JSON holds exactly) and as `rows`."""
    floats = np.asarray(rows, dtype=np.float32).tolist()
    through_json, position = [], 0
    for record_id, keys in KEYS:
        through_json.append(batch(record_id, *keys,
                                  embeddings=floats[position:position + len(keys)]))
        position += len(keys)
    from_json = kind.builder()
    from_json.add(json.dumps(through_json))
    from_rows = kind.builder()
    ids = from_rows.add(json.dumps([batch(r, *keys) for r, keys in KEYS]), embeddings=rows)
    assert ids == [[0, 1], [], [2], [], [3, 4]]
    return from_json.build(), from_rows.build()


ROWS = np.random.default_rng(3).standard_normal((5, 7)).astype(np.float32)


@pytest.mark.parametrize("rows", [
    ROWS,
    ROWS.astype(np.float64),
    ROWS.astype(">f4"),
    np.asfortranarray(ROWS),
    np.repeat(ROWS, 2, axis=1)[:, ::2],  # strided columns
    np.ascontiguousarray(ROWS[::-1])[::-1],  # negative strides
    np.arange(35, dtype=np.int32).reshape(5, 7) - 17,
], ids=["float32", "float64", "big_endian", "fortran", "strided", "reversed", "int32"])
def test_rows_search_bit_for_bit_like_the_same_floats_in_json(kind, rows):
    from_json, from_rows = rows_and_json_databases(kind, rows)
    for query in np.random.default_rng(4).standard_normal((4, 7)).astype(np.float32):
        hits = kind.search(from_rows, query)
        assert len(hits) == 5
        assert hits == kind.search(from_json, query)


def test_a_null_embedding_counts_as_absent_and_chunkless_records_need_no_rows(kind):
    builder = kind.builder()
    text = json.dumps([batch("a"), batch("b", "k", embeddings=[None])])
    assert builder.add(json.dumps([batch("early")]), embeddings=np.empty((0, 3))) == [[]]
    assert builder.dimension is None
    assert builder.add(text, embeddings=np.array([[1.0, 2.0]], dtype=np.float32)) == [[], [0]]
    assert builder.dimension == 2


CARRIED = ("record 'b' chunk 'k' carries an embedding; with embeddings= every chunk takes its "
           "row from the array")


@pytest.mark.parametrize("batches, rows, error, message", [
    ([batch("a", "0"), batch("b", "k", "l")], np.zeros((2, 3), np.float32), ValueError,
     "embeddings has 2 rows for 3 chunks"),
    ([batch("a", "0"), batch("b")], np.zeros((3, 3), np.float32), ValueError,
     "embeddings has 3 rows for 1 chunks"),
    ([batch("a", "0")], np.zeros(3, np.float32), ValueError,
     "embeddings must be a 2-D array; received 1 dimensions"),
    ([batch("a", "0")], np.zeros((1, 1, 3), np.float32), ValueError,
     "embeddings must be a 2-D array; received 3 dimensions"),
    ([batch("a", "0"), batch("b", "k", embeddings=[[1.0, 0.0, 0.0]])],
     np.zeros((2, 3), np.float32), ValueError, CARRIED),
    ([batch("a", "0")], [[1.0, 0.0, 0.0]], TypeError,
     "embeddings must be a 2-D array of real numbers, got list"),
    ([batch("a", "0")], np.zeros((1, 3), np.complex64), TypeError,
     "embeddings must be an array of real numbers, got buffer format 'Zf'"),
])
def test_bad_rows_are_refused_before_anything_is_written(kind, batches, rows, error, message):
    builder = kind.builder()
    with pytest.raises(error) as raised:
        builder.add(json.dumps(batches), embeddings=rows)
    assert type(raised.value) is error
    assert str(raised.value) == message
    assert builder.dimension is None


def test_a_failing_batch_keeps_the_batches_before_it_as_with_json(kind):
    """The second batch repeats a chunk key: the rows path fails where the
    JSON path fails, with the same error, and keeps the same batches."""
    keys = [("first", ["k"]), ("second", ["k", "k"]), ("third", ["k"])]
    rows = np.eye(4, 3, dtype=np.float32)
    outcomes = []
    for use_rows in (False, True):
        builder = kind.builder()
        batches, position = [], 0
        for record_id, chunk_keys in keys:
            own = None if use_rows else rows[position:position + len(chunk_keys)].tolist()
            batches.append(batch(record_id, *chunk_keys, embeddings=own))
            position += len(chunk_keys)
        with pytest.raises(Exception) as raised:
            builder.add(json.dumps(batches), embeddings=rows if use_rows else None)
        hits = kind.search(builder.build(), [1.0, 1.0, 1.0])
        outcomes.append((type(raised.value), str(raised.value),
                         sorted(hit["document_id"] for hit in hits)))
    assert outcomes[0] == outcomes[1]
    assert outcomes[1][2] == ["first"]
