"""Records and chunks written as plain Python values: their conversion to the
engine's record batches and back, and the guard rails on the way in."""

import datetime as dt
import math

import numpy as np
import pytest

from orrimund_graph import (Chunk, DimensionMismatchError, GraphDatabase, GraphError,
                            GraphRetrievalDatabaseBuilder, GraphSchema, NodeMapping, Record,
                            RetrievalDatabase, RetrievalDatabaseBuilder, TimestampMillis)

SCHEMA = GraphSchema([NodeMapping("doc", "Doc")])


def one_chunk(metadata=None, embedding=(1.0, 0.0)):
    return [Chunk("c", "text", embedding=np.asarray(embedding), metadata=metadata or {})]


@pytest.mark.parametrize("value", [
    None, True, False, 0, -(2**63), 2**63 - 1, 0.25, -0.0, "", "naïve ✓",
    [], [1, "a", None, [True]], {}, {"nested": {"deep": [1.5, {"x": "y"}]}},
    (1, 2),
])
def test_field_values_round_trip_through_the_engine(value):
    db = GraphDatabase.create("c", SCHEMA, [Record("r", "doc", fields={"f": value})])
    [stored] = db.records(["r"])
    expected = list(value) if isinstance(value, tuple) else value
    assert stored.fields == {"f": expected}
    assert type(stored.fields["f"]) is type(expected)


def test_numpy_scalars_become_their_python_kinds():
    fields = {"i": np.int64(7), "f": np.float32(0.5), "b": np.bool_(True)}
    db = GraphDatabase.create("c", SCHEMA, [Record("r", "doc", fields=fields)])
    assert db.records(["r"])[0].fields == {"b": True, "f": 0.5, "i": 7}


@pytest.mark.parametrize("value, error, message", [
    (2**63, OverflowError, "does not fit in a signed 64-bit integer"),
    (math.nan, ValueError, "is not finite"),
    ([1, math.inf], ValueError, "field 'f[1]': inf is not finite"),
    ({"k": {1: "x"}}, TypeError, "map keys must be str"),
    ({1, 2}, TypeError, "set is not a record value"),
    (b"bytes", TypeError, "bytes is not a record value"),
    (TimestampMillis(5), TypeError, "TimestampMillis is not a record value"),
])
def test_bad_field_values_are_refused_with_their_path(value, error, message):
    with pytest.raises(error, match=message.replace("[", r"\[").replace("]", r"\]")):
        GraphDatabase.create("c", SCHEMA, [Record("r", "doc", fields={"f": value})])


def test_metadata_round_trips_with_projection_and_override():
    moment = dt.datetime(2024, 5, 1, 12, 0, 0, 250_000, tzinfo=dt.timezone.utc)
    record = Record("r", "doc", metadata={"lang": "en", "n": 1},
                    chunks=one_chunk({"n": 2.0, "flag": True, "at": moment,
                                      "stamp": TimestampMillis(-1)}))
    db = RetrievalDatabase.create("c", [record], encoding="f32")
    [hit] = db.search([1.0, 0.0])
    assert hit.metadata == {"at": TimestampMillis.from_datetime(moment), "flag": True,
                            "lang": "en", "n": 2.0, "stamp": TimestampMillis(-1)}
    assert type(hit.metadata["n"]) is float


@pytest.mark.parametrize("metadata, error, message", [
    ({"x": None}, TypeError, "NoneType is not a metadata value"),
    ({"x": [1]}, TypeError, "list is not a metadata value"),
    ({"x": 2**63}, OverflowError, "does not fit"),
    ({"x": math.nan}, ValueError, "is not finite"),
    ({1: "x"}, TypeError, "metadata keys must be str"),
    ({"x": dt.datetime(2024, 1, 1)}, ValueError, "naive datetime"),
])
def test_bad_metadata_is_refused_naming_record_and_chunk(metadata, error, message):
    with pytest.raises(error, match=f"record 'r' chunk 'c'.*{message}"):
        RetrievalDatabase.create("c", [Record("r", "doc", chunks=one_chunk(metadata))])


@pytest.mark.parametrize("record, message", [
    ({"id": "r", "record_type": "doc", "feilds": {}}, "record 'r': unknown record key 'feilds'"),
    ({"id": "r", "record_type": "doc",
      "chunks": [{"key": "c", "text": "t", "embeding": [1.0, 0.0]}]},
     "record 'r': unknown chunk key 'embeding'"),
    ({"record_type": "doc"}, "record is missing the key 'id'"),
    ({"id": "r", "record_type": "doc", "chunks": [{"key": "c"}]},
     "record 'r': chunk is missing the key 'text'"),
])
def test_dicts_with_unknown_or_missing_keys_are_refused(record, message):
    with pytest.raises(ValueError, match=message):
        RetrievalDatabase.create("c", [record])


def test_dicts_and_dataclasses_build_the_same_database():
    as_dict = {"id": "r", "record_type": "doc", "fields": {"year": 2024},
               "metadata": {"lang": "en"},
               "chunks": [{"key": "c", "text": "hello", "embedding": [1.0, 0.0]}]}
    as_record = Record("r", "doc", fields={"year": 2024}, metadata={"lang": "en"},
                       chunks=[Chunk("c", "hello", embedding=[1.0, 0.0])])
    hits = [RetrievalDatabase.create("c", [r], encoding="f32").search([1.0, 0.0])
            for r in (as_dict, as_record)]
    assert hits[0] == hits[1]


@pytest.mark.parametrize("embedding, message", [
    ([1.0, math.nan], "record 'r' chunk 'c' embedding has NaN at position 1"),
    ([math.inf, 0.0], "record 'r' chunk 'c' embedding has the infinite value inf at position 0"),
    ([1e39, 0.0], "infinite value inf"),  # beyond float32
    ([[1.0, 0.0]], "must be 1-D"),
])
def test_non_finite_and_misshapen_embeddings_are_refused(embedding, message):
    with pytest.raises(ValueError, match=message):
        RetrievalDatabase.create("c", [Record("r", "doc", chunks=one_chunk(embedding=embedding))])


def test_check_finite_false_stores_infinities_but_never_nan():
    db = RetrievalDatabase.create(
        "c", [Record("r", "doc", chunks=one_chunk(embedding=[-math.inf, 1.0]))],
        encoding="f32", metric="dot", check_finite=False)
    assert db.search([-1.0, 0.0])[0].score == math.inf
    with pytest.raises(ValueError, match="embedding has NaN at position 0"):
        RetrievalDatabase.create("c", [Record("r", "doc", chunks=one_chunk(embedding=[math.nan, 0]))],
                                 check_finite=False)


@pytest.mark.parametrize("check_finite, message", [
    (True, "embedding has the infinite value inf at position 0"),
    (False, "embedding has NaN at position 2"),
])
def test_nan_after_an_infinity_is_refused_either_way(check_finite, message):
    record = Record("r", "doc", chunks=one_chunk(embedding=[math.inf, 1.0, math.nan]))
    with pytest.raises(ValueError, match=message):
        RetrievalDatabase.create("c", [record], check_finite=check_finite)


def chunks_of_lengths(*lengths):
    return [Chunk(str(i), "text", embedding=np.ones(n, dtype=np.float32))
            for i, n in enumerate(lengths)]


@pytest.mark.parametrize("make_builder, error", [
    (lambda: RetrievalDatabaseBuilder("c", encoding="f32"), DimensionMismatchError),
    (lambda: GraphRetrievalDatabaseBuilder("c", SCHEMA, encoding="f32"), GraphError),
], ids=["retrieval", "graph_retrieval"])
@pytest.mark.parametrize("bad_lengths", [(3, 2), (2,), (2, 2)],
                         ids=["own_chunks_differ", "shorter", "shorter_pair"])
def test_embedding_lengths_that_disagree_fail_at_their_record(make_builder, error, bad_lengths):
    """Records go to the engine in blocks of rows of one length: a record
    whose chunks differ from the earlier ones, or from each other, stops
    the add where it stands, with the engine's own message."""
    builder = make_builder()
    records = [Record("r0", "doc", chunks=chunks_of_lengths(3, 3)), Record("bare", "doc"),
               Record("r1", "doc", chunks=chunks_of_lengths(3)),
               Record("bad", "doc", chunks=chunks_of_lengths(*bad_lengths)),
               Record("after", "doc", chunks=chunks_of_lengths(3))]
    with pytest.raises(error, match="^invalid vector dimension: expected 3, got 2;"):
        builder.add(records)
    hits = builder.build().search([1.0, 0.0, 0.0], limit=10)
    assert sorted(hit.document_id for hit in hits) == ["r0", "r0", "r1"]


def test_query_embeddings_must_be_finite():
    db = RetrievalDatabase.create("c", [Record("r", "doc", chunks=one_chunk())])
    for search in (lambda q: db.search(q), lambda q: db.hybrid_search("text", q)):
        with pytest.raises(ValueError, match="query embedding has NaN"):
            search([math.nan, 0.0])


def test_embedding_rules_of_each_database_kind():
    with pytest.raises(ValueError, match="record 'r' chunk 'c' has no embedding"):
        RetrievalDatabase.create("c", [Record("r", "doc", chunks=[Chunk("c", "t")])])
    with pytest.raises(ValueError, match="has an embedding, which a graph-only database"):
        GraphDatabase.create("c", SCHEMA, [Record("r", "doc", chunks=one_chunk())])


def test_a_bad_record_keeps_the_records_before_it():
    builder = RetrievalDatabaseBuilder("c", encoding="f32")
    good = [Record(f"r{i}", "doc", chunks=one_chunk()) for i in range(3)]
    bad = Record("bad", "doc", fields={"f": math.nan})
    with pytest.raises(ValueError, match="field 'f': nan is not finite"):
        builder.add([*good, bad, Record("after", "doc", chunks=one_chunk())], batch_size=2)
    hits = builder.build().search([1.0, 0.0], limit=10)
    assert sorted(hit.document_id for hit in hits) == ["r0", "r1", "r2"]


def test_records_keep_their_embeddings_when_the_caller_reuses_one_buffer():
    buffer = np.zeros(2, dtype=np.float32)

    def records():
        for i in range(3):
            buffer[:] = (1.0, float(i))
            yield Record(f"r{i}", "doc", chunks=[Chunk("c", "t", embedding=buffer)])

    db = RetrievalDatabase.create("c", records(), encoding="f32", metric="dot")
    assert [(hit.document_id, hit.score) for hit in db.search([0.0, 1.0], limit=3)] == [
        ("r2", 2.0), ("r1", 1.0), ("r0", 0.0)]
