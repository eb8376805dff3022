import inspect
import json
import tempfile
import threading
from pathlib import Path

import numpy as np
import pytest

from orrimund_graph import _native
from orrimund_graph._native import _RetrievalDatabase, _RetrievalDatabaseBuilder

CONSUMED = "retrieval builder has already been consumed"
CLOSED = "retrieval database has been closed"


def record(record_id, fields=None, content=None):
    return {"id": record_id, "record_type": "Note", "fields": fields or {}, "content": content}


def batch(record_id, *chunks, projected=None, **record_members):
    entry = {"record": record(record_id, **record_members), "chunks": list(chunks)}
    if projected is not None:
        entry["projected_metadata"] = projected
    return entry


def chunk(key, text, embedding, metadata=None):
    entry = {"key": key, "text": text, "embedding": embedding}
    if metadata is not None:
        entry["metadata"] = metadata
    return entry


def add(builder, *batches):
    return builder.add(json.dumps(list(batches)))


def builder(encoding="f32"):
    return _RetrievalDatabaseBuilder("corpus", encoding=encoding)


@pytest.fixture
def database():
    b = builder()
    add(b,
        batch("fruit", chunk("a", "red apple pie", [1, 0, 0]),
              chunk("b", "green apple", [0.9, 0.1, 0], {"lang": {"String": "de"}}),
              projected={"lang": {"String": "en"}, "year": {"Integer": 2021}}),
        batch("sky", chunk("a", "blue sky at night", [0, 0, 1])))
    return b.build()


def _persistence_available():
    b = builder()
    b.upsert_document("probe", "probe", {}, [1.0])
    with tempfile.TemporaryDirectory() as directory:
        try:
            b.build().save(Path(directory) / "probe")
        except _native.PersistenceError as error:
            return "not implemented yet" not in str(error)
    return True


needs_persistence = pytest.mark.skipif(
    not _persistence_available(), reason="index persistence is not implemented in this build")


def test_signatures():
    assert str(inspect.signature(_RetrievalDatabaseBuilder)) == (
        "(corpus_id, metric='cosine', encoding='i8')")
    signatures = {
        _RetrievalDatabaseBuilder.add: "(self, /, records_json, *, embeddings=None)",
        _RetrievalDatabaseBuilder.upsert_document: "(self, /, document_id, text, metadata, embedding)",
        _RetrievalDatabaseBuilder.build: "(self, /)",
        _RetrievalDatabase.load: "(path)",
        _RetrievalDatabase.validate: "(path)",
        _RetrievalDatabase.save: "(self, /, path)",
        _RetrievalDatabase.semantic_search: "(self, /, embedding, *, limit=10, where=None)",
        _RetrievalDatabase.hybrid_search: (
            "(self, /, text, embedding, *, limit=10, where=None, vector_candidates=None, "
            "keyword_candidates=None, alpha=0.6)"),
        _RetrievalDatabase.close: "(self, /)",
    }
    for method, signature in signatures.items():
        assert str(inspect.signature(method)) == signature
    with pytest.raises(TypeError, match="no constructor defined"):
        _RetrievalDatabase()


@pytest.mark.parametrize(
    "args, error, message",
    [
        (("",), _native.InvalidIdentityError, "invalid CorpusId '': must contain 1-128 UTF-8 bytes"),
        (("x" * 129,), _native.InvalidIdentityError,
         f"invalid CorpusId '{'x' * 129}': must contain 1-128 UTF-8 bytes"),
        ((5,), TypeError, "argument 'corpus_id': expected str, got int"),
        ((), TypeError, "_RetrievalDatabaseBuilder() missing 1 required positional argument: "
                        "'corpus_id'"),
        (("c", "l2"), ValueError, "unsupported metric 'l2'; expected 'cosine' or 'dot_product'"),
        (("c", "cosine", "f64"), ValueError,
         "unsupported encoding 'f64'; expected 'f32', 'f16', 'bf16', 'i8', or 'binary'"),
    ],
)
def test_constructor_errors(args, error, message):
    with pytest.raises(error) as raised:
        _RetrievalDatabaseBuilder(*args)
    assert type(raised.value) is error
    assert str(raised.value) == message


def test_constructor_accepts_limits_and_other_names():
    _RetrievalDatabaseBuilder("x" * 128)
    _RetrievalDatabaseBuilder("c", metric="DOT_PRODUCT", encoding="I8_Scalar_Quantized")


def test_add_returns_chunk_ids_per_batch_and_searches_see_merged_metadata(database):
    hits = database.semantic_search([1, 0, 0])
    assert [(h["chunk_id"], h["document_id"], h["text"]) for h in hits] == [
        (0, "fruit", "red apple pie"), (1, "fruit", "green apple"), (2, "sky", "blue sky at night")]
    # The chunk's own key wins over the projected one; projected keys it
    # does not name are kept.
    assert hits[0]["metadata"] == {"lang": "en", "year": 2021}
    assert hits[1]["metadata"] == {"lang": "de", "year": 2021}
    assert hits[2]["metadata"] == {}
    assert list(hits[0]) == ["chunk_id", "document_id", "text", "metadata", "score", "trace"]
    assert hits[0]["trace"] == {"vector_score": hits[0]["score"]}

    assert [h["chunk_id"] for h in database.semantic_search([1, 0, 0], where={"year": 2021})] == [0, 1]
    assert [h["chunk_id"] for h in database.semantic_search([1, 0, 0], where={"lang": "en"})] == [0]
    assert database.semantic_search([1, 0, 0], limit=0) == []


def test_add_accepts_an_empty_array_and_batches_without_optional_members():
    b = builder()
    assert b.add("[]") == []
    assert b.add(' [{"record": {"id": "r", "record_type": "T", "fields": {}}, "chunks": [{"key": '
                 '"k", "text": "t", "embedding": [1, 2.5]}], "unknown": 1}]') == [[0]]
    assert b.dimension == 2


def test_hybrid_search_defaults_and_hit_layout():
    b = builder()
    # Twelve chunks, all found by both sides.
    add(b, *[batch(f"r{i}", chunk("k", f"apple {i}", [1, i / 10, 0])) for i in range(12)])
    database = b.build()
    hits = database.hybrid_search("apple", [1, 0, 0])
    assert len(hits) == 10
    assert list(hits[0]) == ["chunk_id", "document_id", "text", "metadata", "score",
                             "vector_score", "keyword_score", "matched_terms", "trace"]
    assert hits[0]["trace"]["alpha"] == 0.6
    assert hits[0]["matched_terms"] == ["apple"]
    assert hits[0]["chunk_id"] == 0

    vector_only = database.hybrid_search("apple", [1, 0, 0], limit=3, alpha=1)
    assert [h["keyword_score"] for h in vector_only] == [None] * 3
    keyword_only = database.hybrid_search("apple", [1, 0], alpha=0.0)  # no vector side
    assert {h["vector_score"] for h in keyword_only} == {None}
    assert len(database.hybrid_search("apple", [1, 0, 0], limit=20, vector_candidates=2,
                                      keyword_candidates=0)) == 2


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda db: db.semantic_search([1, 0]), _native.DimensionMismatchError,
         "invalid vector dimension: expected 3, got 2; use the same embedding model for indexing "
         "and queries"),
        (lambda db: db.hybrid_search("x", [1, 0, 0], alpha=1.5), ValueError,
         "invalid query parameter 'alpha': alpha must be finite and between 0 and 1; use 1 for "
         "vector-only or 0 for BM25-only"),
        (lambda db: db.hybrid_search("x", [1, 0, 0], alpha="0.5"), TypeError,
         "argument 'alpha': expected float, got str"),
        (lambda db: db.semantic_search([1, 0, 0], where={}), _native.FilterError,
         "where filter cannot be empty"),
        (lambda db: db.semantic_search([1, 0, 0], limit=-1), OverflowError,
         "argument 'limit': can't convert negative int to unsigned"),
        (lambda db: db.semantic_search("abc"), TypeError, "Can't extract `str` to `Vec`"),
        (lambda db: db.save(3), TypeError, "argument 'path': expected str or os.PathLike, got int"),
    ],
)
def test_search_and_save_errors(database, call, error, message):
    with pytest.raises(error) as raised:
        call(database)
    assert type(raised.value) is error
    assert str(raised.value) == message


GOOD_BATCH = json.dumps(batch("first", chunk("k", "t", [1, 0])))


def after_good_batch(*texts):
    return "[" + ", ".join([GOOD_BATCH, *texts]) + "]"


@pytest.mark.parametrize(
    "text, message",
    [
        ("{}", "invalid type: map, expected a sequence"),
        ("[", "invalid JSON: The JSON document has an improper structure: missing or superfluous "
              "commas, braces, missing keys, etc."),
        (after_good_batch('{"chunks": []}'), "missing field `record`"),
        (after_good_batch(json.dumps({"record": record("r")})), "missing field `chunks`"),
        (after_good_batch('{"record": {"id": "r", "record_type": "T", "fields": {}}, '
                          '"chunks": [], "chunks": []}'), "duplicate field `chunks`"),
        (after_good_batch(json.dumps(batch("r", {"key": "k", "text": "t"}))),
         "missing field `embedding`"),
        (after_good_batch(json.dumps(batch("r", chunk("k", "t", ["1"])))),
         'invalid type: string "1", expected f32'),
        (after_good_batch(json.dumps(batch("r", projected={"n": {"Integer": 2**63}}))),
         "invalid value: integer `9223372036854775808`, expected i64"),
        (after_good_batch(json.dumps(batch("r", fields={"x": {"Float": 1}}))),
         "unknown variant `Float`, expected one of `Null`, `Bool`, `I64`, `F64`, `String`, "
         "`List`, `Map`"),
    ],
)
def test_add_refuses_malformed_batches_before_writing_anything(text, message):
    b = builder()
    with pytest.raises(ValueError) as raised:
        b.add(text)
    assert type(raised.value) is ValueError
    assert str(raised.value) == "invalid retrieval records: " + message
    assert b.dimension is None


@pytest.mark.parametrize(
    "batches, error, message",
    [
        ([batch("r", chunk("k", "t", []))], _native.OrrimundError,
         "missing embedding: embedding must contain at least one value; pass the vector produced "
         "by your embedding model"),
        ([batch("r", chunk("k", "t", [1, 0]), chunk("k", "u", [0, 1]))],
         _native.InvalidIdentityError,
         "invalid ChunkKey 'k': must be unique within one record generation"),
    ],
)
def test_core_failures_of_the_first_record(batches, error, message):
    b = builder()
    with pytest.raises(error) as raised:
        add(b, *batches)
    assert type(raised.value) is error
    assert str(raised.value) == message
    assert b.dimension is None


def test_a_failing_batch_stops_the_add_and_keeps_the_batches_before_it():
    b = builder()
    with pytest.raises(_native.DimensionMismatchError) as raised:
        add(b,
            batch("first", chunk("k", "one", [1, 0, 0])),
            batch("second", chunk("k", "two", [1, 0])),
            batch("third", chunk("k", "three", [0, 1, 0])))
    assert str(raised.value) == (
        "invalid vector dimension: expected 3, got 2; use the same embedding model for indexing "
        "and queries")
    assert b.dimension == 3
    hits = b.build().semantic_search([1, 1, 1])
    assert [h["document_id"] for h in hits] == ["first"]


def test_records_without_chunks_wait_for_the_first_embedding():
    b = builder()
    assert add(b, batch("a"), batch("b"), batch("c")) == [[], [], []]
    assert b.dimension is None
    assert add(b, batch("d", chunk("k", "text", [1, 0]))) == [[0]]
    assert b.dimension == 2
    assert add(b, batch("e")) == [[]]
    database = b.build()
    assert b.dimension is None
    assert [h["document_id"] for h in database.semantic_search([1, 0])] == ["d"]


def test_upsert_document_makes_a_filterable_single_chunk_record():
    b = builder()
    assert b.upsert_document("doc 1", "red apples", {"lang": "en", "n": 3},
                             np.array([1, 0], dtype=np.float32)) == [0]
    assert b.upsert_document("doc 2", "green pears", {}, [0.0, 1.0]) == [1]
    assert b.upsert_document("doc 1", "red cherries", {"lang": "en"}, (1, 0.5)) == [2]
    database = b.build()
    hits = database.semantic_search([1, 0], where={"lang": "en"})
    assert [(h["chunk_id"], h["document_id"], h["text"], h["metadata"]) for h in hits] == [
        (2, "doc 1", "red cherries", {"lang": "en"})]


@pytest.mark.parametrize(
    "args, error, message",
    [
        (("", "t", {}, [1.0]), _native.InvalidIdentityError,
         "invalid RecordId '': must contain 1-512 UTF-8 bytes"),
        (("x" * 600, "t", {}, [1.0]), _native.InvalidIdentityError,
         f"invalid RecordId '{'x' * 600}': must contain 1-512 UTF-8 bytes"),
        (("d", "t", {}, []), _native.OrrimundError,
         "missing embedding: embedding must contain at least one value; pass the vector produced "
         "by your embedding model"),
        (("d", "t", None, [1.0]), TypeError, "metadata must be a dictionary"),
        (("d", "t", {"x": None}, [1.0]), TypeError,
         "metadata values must be str, int, float, bool, or TimestampMillis"),
        (("d", "t", {}, "1"), TypeError, "Can't extract `str` to `Vec`"),
        (("d", 1, {}, [1.0]), TypeError, "argument 'text': expected str, got int"),
    ],
)
def test_upsert_document_errors(args, error, message):
    b = builder()
    with pytest.raises(error) as raised:
        b.upsert_document(*args)
    assert type(raised.value) is error
    assert str(raised.value) == message
    assert b.dimension is None


def test_build_consumes_the_builder_even_when_it_fails():
    b = builder()
    add(b, batch("a"))
    with pytest.raises(_native.OrrimundError) as raised:
        b.build()
    assert str(raised.value) == (
        "missing embedding: at least one searchable document is required before building a "
        "retrieval database")
    assert b.dimension is None
    for call in (lambda: b.build(), lambda: b.add("[]"),
                 lambda: b.upsert_document("d", "t", {}, [1.0])):
        with pytest.raises(RuntimeError, match=f"^{CONSUMED}$"):
            call()


def test_a_consumed_builder_still_reports_argument_errors_first():
    b = builder()
    b.upsert_document("d", "t", {}, [1.0])
    b.build()
    with pytest.raises(ValueError, match="^invalid retrieval records: "):
        b.add("{}")
    with pytest.raises(TypeError, match="^metadata must be a dictionary$"):
        b.upsert_document("d", "t", [], [1.0])
    with pytest.raises(RuntimeError, match=f"^{CONSUMED}$"):
        b.add(json.dumps([batch("r", chunk("k", "t", [1.0]))]))


def test_close_releases_the_database(database, tmp_path):
    assert database.closed is False
    assert database.close() is None
    assert database.closed is True
    for call in (lambda: database.semantic_search([1, 0, 0]),
                 lambda: database.hybrid_search("apple", [1, 0, 0]),
                 lambda: database.save(tmp_path / "db")):
        with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
            call()
    database.close()
    assert database.closed is True
    assert not (tmp_path / "db").exists()


def test_add_holds_the_builder_exclusively_without_the_interpreter_lock():
    b = builder()
    text = json.dumps([batch(f"r{i}", chunk("k", "some text", [0.25] * 64)) for i in range(20000)])
    finished = threading.Event()

    def add_all():
        try:
            b.add(text)
        finally:
            finished.set()

    worker = threading.Thread(target=add_all)
    refused = []
    worker.start()
    try:
        while not finished.is_set() and not refused:
            try:
                b.dimension
            except RuntimeError as error:
                refused.append(str(error))
    finally:
        worker.join()
    assert refused == ["Already mutably borrowed"]
    assert b.dimension == 64


def test_loading_a_missing_directory_fails(tmp_path):
    for call in (_RetrievalDatabase.load, _RetrievalDatabase.validate):
        with pytest.raises(_native.PersistenceError):
            call(tmp_path / "missing")


@needs_persistence
def test_saved_databases_load_and_validate(database, tmp_path):
    report = database.save(tmp_path / "db")
    assert list(report) == ["manifest_bytes", "vectors_bytes", "chunks_bytes", "records_bytes",
                            "bm25_bytes", "tombstones_bytes", "total_bytes"]
    assert report["total_bytes"] == sum(list(report.values())[:-1])
    assert report["records_bytes"] > 0
    assert _RetrievalDatabase.validate(str(tmp_path / "db")) is None

    loaded = _RetrievalDatabase.load(tmp_path / "db")
    query = [0.9, 0.2, 0.1]
    assert loaded.semantic_search(query) == database.semantic_search(query)
    assert loaded.hybrid_search("apple", query) == database.hybrid_search("apple", query)
    assert loaded.semantic_search(query, where={"lang": "en"}) == database.semantic_search(
        query, where={"lang": "en"})


@needs_persistence
def test_a_database_can_be_saved_again_after_loading(database, tmp_path):
    database.save(tmp_path / "one")
    loaded = _RetrievalDatabase.load(tmp_path / "one")
    loaded.save(tmp_path / "two")
    assert _RetrievalDatabase.load(tmp_path / "two").semantic_search([0, 0, 1]) == (
        database.semantic_search([0, 0, 1]))


# A NUL ends a name for the operating system, so "good\0zzz" would reach
# "good": every path argument refuses it as open() does, before touching disk.
@needs_persistence
@pytest.mark.parametrize("call", [
    lambda db, path: db.save(path),
    lambda db, path: _RetrievalDatabase.load(path),
    lambda db, path: _RetrievalDatabase.validate(path),
], ids=["save", "load", "validate"])
def test_paths_with_a_nul_are_refused(database, tmp_path, call):
    database.save(tmp_path / "good")
    before = sorted(p.name for p in tmp_path.iterdir())
    for path in (str(tmp_path / "good") + "\0zzz", str(tmp_path / "a") + "\0b"):
        with pytest.raises(ValueError) as raised:
            call(database, path)
        assert type(raised.value) is ValueError
        assert str(raised.value) == "embedded null byte"
    assert sorted(p.name for p in tmp_path.iterdir()) == before


PATTERN = "must match [A-Za-z_][A-Za-z0-9_]{0,63}"


def typed(record_id, record_type):
    entry = batch(record_id, chunk("k", "typed", [0, 1, 0]))
    entry["record"]["record_type"] = record_type
    return entry


@pytest.mark.parametrize(
    "bad, message",
    [
        (batch("", chunk("k", "empty", [0, 1, 0])),
         "invalid RecordId '': must contain 1-512 UTF-8 bytes"),
        (batch("r" * 513, chunk("k", "long", [0, 1, 0])),
         f"invalid RecordId '{'r' * 513}': must contain 1-512 UTF-8 bytes"),
        (batch("bad", chunk("k", "kept?", [0, 1, 0]), chunk("k" * 10_000, "long key", [0, 1, 0])),
         f"invalid ChunkKey '{'k' * 10_000}': must contain 1-512 UTF-8 bytes"),
        (batch("bad", chunk("", "empty key", [0, 1, 0])),
         "invalid ChunkKey '': must contain 1-512 UTF-8 bytes"),
        (typed("bad", "not-a-type"), f"invalid RecordType 'not-a-type': {PATTERN}"),
        (batch("bad", chunk("k", "field", [0, 1, 0]), fields={"two words": "Null"}),
         f"invalid FieldName 'two words': {PATTERN}"),
        (batch("bad", chunk("k", "nested", [0, 1, 0]),
               fields={"x": {"List": [{"Map": {"9lives": "Null"}}]}}),
         f"invalid FieldName '9lives': {PATTERN}"),
        (batch(""), "invalid RecordId '': must contain 1-512 UTF-8 bytes"),
    ],
    ids=["empty id", "513-byte id", "10000-byte chunk key", "empty chunk key", "record type",
         "field name", "nested map key", "empty id without chunks"],
)
def test_add_refuses_invalid_identifiers_before_applying_the_record(bad, message):
    b = builder()
    with pytest.raises(_native.InvalidIdentityError) as raised:
        add(b, batch("first", chunk("k", "first", [1, 0, 0])), bad,
            batch("after", chunk("k", "after", [0, 0, 1])))
    assert type(raised.value) is _native.InvalidIdentityError
    assert str(raised.value) == message
    hits = b.build().semantic_search([1, 1, 1], limit=10)
    assert [hit["text"] for hit in hits] == ["first"]


def test_add_accepts_identifiers_at_their_limits():
    at_limits = typed("r" * 512, "T" * 64)
    at_limits["chunks"] = [chunk("k" * 512, "t", [1, 0])]
    multibyte = batch("é" * 256, chunk("_", "u", [0, 1]), fields={"_9": {"Map": {"a": "Null"}}})
    assert add(builder(), at_limits, multibyte) == [[0], [1]]
