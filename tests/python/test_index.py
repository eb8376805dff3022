import inspect

import numpy as np
import pytest

from orrimund_graph import _native
from orrimund_graph._native import Index
from orrimund_graph.graph_types import TimestampMillis


def doc(doc_id, *chunks, metadata=None):
    document = {"id": doc_id, "chunks": [dict(c) for c in chunks]}
    if metadata is not None:
        document["metadata"] = metadata
    return document


def chunk(text, embedding, metadata=None):
    c = {"text": text, "embedding": embedding}
    if metadata is not None:
        c["metadata"] = metadata
    return c


@pytest.fixture
def index():
    ix = Index(3, metric="cosine", encoding="f32")
    ix.add(
        [
            doc("fruit", chunk("red apple pie", [1, 0, 0]), chunk("green apple", [0.9, 0.1, 0]),
                metadata={"lang": "en", "year": 2021}),
            doc("sky", chunk("blue sky at night", [0, 0, 1]), metadata={"lang": "de", "year": 2023}),
        ]
    )
    return ix


def test_signatures_and_defaults():
    assert str(inspect.signature(Index)) == "(dimension, metric='cosine', encoding='i8')"
    assert str(inspect.signature(Index.hybrid_search)) == (
        "(self, /, text, embedding, *, limit=10, where=None, vector_candidates=None, "
        "keyword_candidates=None, alpha=0.6)"
    )
    ix = Index(3)
    assert (ix.dimension, ix.total_chunk_count, ix.active_chunk_count) == (3, 0, 0)
    Index(2, metric="DOT_PRODUCT", encoding="F16")


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((3, "l2"), ValueError, "unsupported metric 'l2'; expected 'cosine' or 'dot_product'"),
        ((3, "cosine", "f64"), ValueError,
         "unsupported encoding 'f64'; expected 'f32', 'f16', 'bf16', 'i8', or 'binary'"),
        ((3, "cosine", "binary"), _native.UnsupportedFormatError,
         "unsupported vector encoding 'BinaryQuantized'"),
        ((-1,), OverflowError, "argument 'dimension': can't convert negative int to unsigned"),
        (("3",), TypeError, "argument 'dimension': expected int, got str"),
    ],
)
def test_constructor_errors(args, error, message):
    with pytest.raises(error) as raised:
        Index(*args)
    assert type(raised.value) is error
    assert str(raised.value) == message


def test_add_returns_new_chunk_ids_and_readding_supersedes(index):
    assert index.add([doc("empty")]) == [{"id": "empty", "chunk_ids": []}]
    assert index.add([doc("sky", chunk("grey sky", [0, 1, 1]))]) == [{"id": "sky", "chunk_ids": [3]}]
    assert (index.total_chunk_count, index.active_chunk_count, index.tombstoned_chunk_count) == (4, 3, 1)
    assert [hit["text"] for hit in index.keyword_search("sky")] == ["grey sky"]


@pytest.mark.parametrize(
    "documents, error, message",
    [
        ({"id": "a"}, TypeError, "documents must be a list of document dictionaries"),
        (["a"], TypeError, "each document must be a dictionary"),
        ([{"chunks": []}], KeyError, "\"missing required key 'id'\""),
        ([{"id": "a"}], KeyError, "\"missing required key 'chunks'\""),
        ([{"id": "a", "chunks": ()}], TypeError, "'chunks' must be a list"),
        ([{"id": "a", "chunks": ["x"]}], TypeError, "each chunk must be a dictionary"),
        ([{"id": "a", "chunks": [{"embedding": [1, 2, 3]}]}], KeyError, "\"missing required key 'text'\""),
        ([{"id": "a", "chunks": [{"text": "t", "embedding": [1, "x", 3]}]}], TypeError,
         "'embedding' must be a sequence of floats"),
        ([{"id": "a", "chunks": [{"text": "t", "embedding": "abc"}]}], TypeError,
         "Can't extract `str` to `Vec`"),
        ([{"id": "a", "metadata": {"k": None}, "chunks": []}], TypeError,
         "metadata values must be str, int, float, bool, or TimestampMillis"),
    ],
)
def test_add_conversion_errors_change_nothing(index, documents, error, message):
    good = doc("new", chunk("new text", [1, 1, 1]))
    with pytest.raises(error) as raised:
        index.add([good] + documents if isinstance(documents, list) else documents)
    assert str(raised.value) == message
    assert index.total_chunk_count == 3


def test_core_failure_stops_the_batch_but_keeps_earlier_documents(index):
    with pytest.raises(_native.DimensionMismatchError) as raised:
        index.add([doc("ok", chunk("fine", [1, 1, 0])), doc("bad", chunk("short", [1, 1])),
                   doc("later", chunk("never", [1, 0, 1]))])
    assert str(raised.value) == (
        "invalid vector dimension: expected 3, got 2; use the same embedding model for indexing and queries"
    )
    assert index.total_chunk_count == 4
    assert index.keyword_search("never") == []
    with pytest.raises(_native.InvalidIdentityError, match="invalid FieldName 'bad-key'"):
        index.add([doc("x", metadata={"bad-key": 1})])
    with pytest.raises(_native.InvalidIdentityError, match="invalid RecordId ''"):
        index.add([doc("")])


def test_search_hits_are_ordered_dicts(index):
    hits = index.search([1, 0, 0], limit=2)
    assert [h["text"] for h in hits] == ["red apple pie", "green apple"]
    assert list(hits[0]) == ["chunk_id", "document_id", "text", "metadata", "score", "trace"]
    assert hits[0]["metadata"] == {"lang": "en", "year": 2021}
    assert hits[0]["trace"] == {"vector_score": hits[0]["score"]}
    assert index.search([1, 0, 0], limit=0) == []
    with pytest.raises(_native.DimensionMismatchError):
        index.search([1, 0], limit=0)


@pytest.mark.parametrize(
    "embedding",
    [np.array([1, 0, 0], dtype=np.float32), np.array([1.0, 0.0, 0.0]), (1, 0, 0), [1.0, 0.0, 0.0]],
)
def test_search_accepts_sequences_and_arrays(index, embedding):
    assert index.search(embedding, limit=1)[0]["text"] == "red apple pie"


@pytest.mark.parametrize(
    "where, texts",
    [
        (None, ["red apple pie", "green apple", "blue sky at night"]),
        ({"lang": "de"}, ["blue sky at night"]),
        ({"year": {"$gte": 2022}}, ["blue sky at night"]),
        ({"$or": [{"lang": "de"}, {"year": 2021}]}, ["red apple pie", "green apple", "blue sky at night"]),
        ({"lang": {"$ne": "en"}}, ["blue sky at night"]),
    ],
)
def test_where_filters(index, where, texts):
    assert sorted(h["text"] for h in index.search([1, 0, 0], where=where)) == sorted(texts)


@pytest.mark.parametrize(
    "where, error, message",
    [
        ({}, _native.FilterError, "where filter cannot be empty"),
        ({"year": {"$gt": 1}}, _native.FilterError, "unsupported filter operator '$gt'"),
        ({"year": {"$gte": "2020"}}, _native.FilterError, "invalid range filter for metadata field 'year'"),
        ([], TypeError, "where must be a dictionary"),
    ],
)
def test_where_errors(index, where, error, message):
    with pytest.raises(error) as raised:
        index.search([1, 0, 0], where=where)
    assert str(raised.value) == message


def test_keyword_search(index):
    hits = index.keyword_search("Apple PIE", limit=5)
    assert [h["text"] for h in hits] == ["red apple pie", "green apple"]
    assert list(hits[0]) == ["chunk_id", "document_id", "text", "metadata", "score", "matched_terms"]
    assert hits[0]["matched_terms"] == ["apple", "pie"]
    assert index.keyword_search("apple", where={"lang": "de"}) == []


def test_hybrid_search_traces_its_fusion(index):
    hits = index.hybrid_search("apple pie", [1, 0, 0], alpha=0.5)
    assert list(hits[0]) == ["chunk_id", "document_id", "text", "metadata", "score", "vector_score",
                             "keyword_score", "matched_terms", "trace"]
    assert list(hits[0]["trace"]) == ["alpha", "vector_rank", "keyword_rank", "normalized_vector_score",
                                      "normalized_keyword_score", "matched_terms"]
    assert hits[0]["trace"]["alpha"] == 0.5
    assert hits[0]["text"] == "red apple pie"
    vector_only = index.hybrid_search("apple", [1, 0, 0], alpha=1)
    assert all(h["keyword_score"] is None and h["matched_terms"] == [] for h in vector_only)
    keyword_only = index.hybrid_search("apple", [1, 0], alpha=0)  # wrong length accepted
    assert all(h["trace"]["vector_rank"] is None for h in keyword_only)


@pytest.mark.parametrize("alpha", [1.5, -0.1, float("nan")])
def test_hybrid_alpha_outside_the_unit_interval(index, alpha):
    with pytest.raises(ValueError) as raised:
        index.hybrid_search("apple", [1, 0, 0], alpha=alpha)
    assert not isinstance(raised.value, _native.OrrimundError)
    assert str(raised.value) == (
        "invalid query parameter 'alpha': alpha must be finite and between 0 and 1; "
        "use 1 for vector-only or 0 for BM25-only"
    )


def test_delete_document(index):
    assert index.delete_document("fruit") == 2
    assert index.delete_document("fruit") == 0
    assert index.delete_document("") == 0
    assert (index.total_chunk_count, index.active_chunk_count, index.tombstoned_chunk_count) == (3, 1, 2)
    assert all(h["document_id"] != "fruit" for h in index.search([1, 0, 0]))
    with pytest.raises(TypeError):
        index.delete_document(1)


def test_timestamps_come_back_as_timestamp_objects():
    ix = Index(1)
    ix.add([doc("t", chunk("x", [1], metadata={"at": TimestampMillis(5), "n": 5}))])
    metadata = ix.search([1])[0]["metadata"]
    assert metadata == {"at": TimestampMillis(5), "n": 5}
    assert type(metadata["n"]) is int


def test_writers_are_refused_while_a_reader_holds_the_index(index, monkeypatch):
    import orrimund_graph.graph_types as graph_types

    refused = []

    def reenter(millis):
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            index.add([])
        refused.append(millis)
        return TimestampMillis(millis)

    index.add([doc("t", chunk("x", [1, 1, 1], metadata={"at": TimestampMillis(7)}))])
    monkeypatch.setattr(graph_types, "TimestampMillis", reenter)
    index.search([1, 1, 1], limit=1)  # builds the hit's metadata while holding the index
    assert refused == [7]
    index.add([])  # released afterwards


@pytest.mark.parametrize("encoding", ["f32", "f16", "bf16", "i8"])
def test_non_finite_values_never_crash(encoding):
    nan, inf = float("nan"), float("inf")
    ix = Index(2, encoding=encoding)
    ix.add([doc("odd", chunk("nan vector", [nan, 1]), chunk("inf vector", [inf, 1], metadata={"x": nan}),
                chunk("plain", [1, 0], metadata={"x": inf}))])
    assert len(ix.search([1, 0])) == 3
    assert len(ix.search([nan, nan])) == 3
    assert ix.search([1, 0], where={"x": nan}) == []
    # A NaN value passes a lower bound and fails an upper one.
    assert sorted(h["text"] for h in ix.search([1, 0], where={"x": {"$gte": 0}})) == ["inf vector", "plain"]
    assert [h["text"] for h in ix.search([1, 0], where={"x": {"$lte": inf}})] == ["plain"]
    assert len(ix.hybrid_search("vector", [inf, 0])) == 3
