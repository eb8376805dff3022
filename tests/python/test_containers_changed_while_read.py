"""Python code run while an argument is converted (an element's __float__ or
__index__, a timestamp attribute lookup, a key's __eq__) may change the list
or dict being walked. Conversion never crashes: lists are walked as Python's
list iterator walks them (the walk ends at the list's current end, and sees
elements added or replaced meanwhile), a dict that changes size raises
RuntimeError, and nothing is written when conversion fails."""

import pytest

from orrimund_graph import _native
from orrimund_graph._native import Index, _RetrievalDatabaseBuilder


class FloatRunning:
    """An embedding element whose float() runs `action`."""

    def __init__(self, action, value=1.0):
        self.action, self.value = action, value

    def __float__(self):
        self.action()
        return self.value


class IndexRunning:
    """A timestamp attribute value whose __index__ runs `action`."""

    def __init__(self, action, value=1):
        self.action, self.value = action, value

    def __index__(self):
        self.action()
        return self.value


class TimestampRunning:
    """A metadata value whose timestamp attribute lookup runs `action`."""

    def __init__(self, action, millis=1):
        self.action, self.millis = action, millis

    @property
    def __orrimund_timestamp_millis__(self):
        self.action()
        return self.millis


class Timestamp:
    def __init__(self, millis):
        self.__orrimund_timestamp_millis__ = millis


class KeyRunning:
    """A dict key that hashes like `like`, so that looking `like` up compares
    with it and runs `action` (once armed: building the dict compares too)."""

    def __init__(self, like, action):
        self.like, self.action, self.armed = like, action, False

    def __hash__(self):
        return hash(self.like)

    def __eq__(self, other):
        if self.armed:
            self.action()
        return False


def doc(doc_id, chunks, metadata=None):
    document = {"id": doc_id, "chunks": chunks}
    if metadata is not None:
        document["metadata"] = metadata
    return document


def chunk(text, embedding, metadata=None):
    entry = {"text": text, "embedding": embedding}
    if metadata is not None:
        entry["metadata"] = metadata
    return entry


# ---- Index.add -----------------------------------------------------------------
# Each case returns the documents argument and the texts expected in the index
# afterwards.


def _chunks_cleared_by_float():
    chunks = [chunk("x", [FloatRunning(lambda: chunks.clear()), 0, 0]), chunk("y", [1, 0, 0])]
    return [doc("a", chunks)], ["x"]


def _chunks_cleared_by_index():
    chunks = []
    chunks.extend([chunk("x", [1, 0, 0], {"t": Timestamp(IndexRunning(chunks.clear))}),
                   chunk("y", [1, 0, 0])])
    return [doc("a", chunks)], ["x"]


def _chunks_cleared_by_timestamp_lookup():
    chunks = []
    chunks.extend([chunk("x", [1, 0, 0], {"t": TimestampRunning(chunks.clear)}),
                   chunk("y", [1, 0, 0])])
    return [doc("a", chunks)], ["x"]


def _chunks_grown_by_float():
    chunks = []
    chunks.append(chunk("x", [FloatRunning(lambda: chunks.append(chunk("z", [0, 1, 0]))), 0, 0]))
    return [doc("a", chunks)], ["x", "z"]


def _documents_cleared_by_float():
    documents = []
    documents.extend([doc("a", [chunk("x", [FloatRunning(documents.clear), 0, 0])]),
                      doc("b", [chunk("y", [1, 0, 0])])])
    return documents, ["x"]


def _documents_cleared_by_timestamp_lookup():
    documents = []
    documents.extend([doc("a", [chunk("x", [1, 0, 0])], {"t": TimestampRunning(documents.clear)}),
                      doc("b", [chunk("y", [1, 0, 0])])])
    return documents, ["x"]


def _chunk_dict_emptied_by_float():
    entry = {}
    entry.update(chunk("x", [FloatRunning(entry.clear), 0, 0], {"lang": "en"}))
    return [doc("a", [entry])], ["x"]


def _document_dict_emptied_by_float():
    document = {}
    document.update(doc("a", [chunk("x", [FloatRunning(document.clear), 0, 0])]))
    return [document], ["x"]


@pytest.mark.parametrize(
    "build",
    [
        _chunks_cleared_by_float,
        _chunks_cleared_by_index,
        _chunks_cleared_by_timestamp_lookup,
        _chunks_grown_by_float,
        _documents_cleared_by_float,
        _documents_cleared_by_timestamp_lookup,
        _chunk_dict_emptied_by_float,
        _document_dict_emptied_by_float,
    ],
    ids=lambda build: build.__name__.strip("_"),
)
def test_add_converts_the_elements_present_as_it_walks(build):
    documents, texts = build()
    ix = Index(3, encoding="f32")
    result = ix.add(documents)
    assert [entry["id"] for entry in result] == ["a"]
    assert ix.active_chunk_count == len(texts)
    hits = ix.search([1, 1, 1], limit=10)
    assert sorted(hit["text"] for hit in hits) == texts


def _chunk_replaced_by_float():
    chunks = [chunk("x", [FloatRunning(lambda: chunks.__setitem__(1, "oops")), 0, 0]),
              chunk("y", [1, 0, 0])]
    return [doc("a", chunks)], TypeError, "each chunk must be a dictionary"


def _document_emptied_by_key_comparison():
    key = KeyRunning("chunks", lambda: document.clear())
    document = {key: 1, "id": "a", "chunks": [chunk("x", [1, 0, 0])]}
    key.armed = True
    return [document], KeyError, "\"missing required key 'chunks'\""


def _chunk_emptied_by_key_comparison():
    key = KeyRunning("embedding", lambda: entry.clear())
    entry = {key: 1, "text": "x", "embedding": [1, 0, 0]}
    key.armed = True
    return [doc("a", [entry])], KeyError, "\"missing required key 'embedding'\""


def _metadata_shrunk_by_timestamp_lookup():
    metadata = {}
    metadata.update(a=TimestampRunning(lambda: metadata.pop("b")), b=1)
    return ([doc("a", [chunk("x", [1, 0, 0])], metadata)], RuntimeError,
            "dictionary changed size during iteration")


def _chunk_metadata_emptied_by_index():
    metadata = {}
    metadata["t"] = Timestamp(IndexRunning(metadata.clear))
    return ([doc("a", [chunk("x", [1, 0, 0], metadata)])], RuntimeError,
            "dictionary changed size during iteration")


@pytest.mark.parametrize(
    "build",
    [
        _chunk_replaced_by_float,
        _document_emptied_by_key_comparison,
        _chunk_emptied_by_key_comparison,
        _metadata_shrunk_by_timestamp_lookup,
        _chunk_metadata_emptied_by_index,
    ],
    ids=lambda build: build.__name__.strip("_"),
)
def test_add_refuses_what_changed_into_something_invalid_and_writes_nothing(build):
    documents, error, message = build()
    ix = Index(3)
    with pytest.raises(error) as raised:
        ix.add(documents)
    assert type(raised.value) is error
    assert str(raised.value) == message
    assert ix.total_chunk_count == 0


# ---- Search arguments ------------------------------------------------------------


@pytest.fixture
def index():
    ix = Index(3, encoding="f32")
    ix.add([doc("en", [chunk("english", [1, 0, 0], {"lang": "en"})]),
            doc("de", [chunk("german", [0, 1, 0], {"lang": "de"})]),
            doc("fr", [chunk("french", [0, 0, 1], {"lang": "fr"})])])
    return ix


def _in_list_cleared():
    values = []
    values.extend(["de", TimestampRunning(values.clear), "en"])
    return {"lang": {"$in": values}}


def _or_list_cleared():
    children = []
    children.extend([{"lang": "fr"}, {"lang": TimestampRunning(children.clear)}, {"lang": "en"}])
    return {"$or": children}


def _or_list_grown():
    children = []
    children.append({"lang": TimestampRunning(lambda: children.append({"lang": "fr"}), 7)})
    return {"$or": children}


@pytest.mark.parametrize(
    "build, texts",
    [(_in_list_cleared, ["german"]), (_or_list_cleared, ["french"]), (_or_list_grown, ["french"])],
    ids=lambda case: case.__name__.strip("_") if callable(case) else None,
)
def test_where_lists_changed_while_read(index, build, texts):
    assert [hit["text"] for hit in index.search([1, 1, 1], where=build())] == texts


def _where_shrunk():
    where = {}
    where.update(lang=TimestampRunning(lambda: where.pop("n")), n=1)
    return where


def _operators_shrunk():
    operators = {}
    operators.update({"$ne": TimestampRunning(lambda: operators.pop("$exists")), "$exists": True})
    return {"lang": operators}


@pytest.mark.parametrize("build", [_where_shrunk, _operators_shrunk],
                         ids=lambda build: build.__name__.strip("_"))
@pytest.mark.parametrize("method", ["search", "hybrid_search"])
def test_where_dicts_changed_while_read_raise(index, build, method):
    arguments = ([1, 1, 1],) if method == "search" else ("english", [1, 1, 1])
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        getattr(index, method)(*arguments, where=build())


@pytest.mark.parametrize("method", ["search", "hybrid_search"])
def test_query_embedding_shortened_while_read(index, method):
    embedding = []
    embedding.extend([FloatRunning(embedding.clear), 0, 0])
    arguments = (embedding,) if method == "search" else ("english", embedding)
    with pytest.raises(_native.DimensionMismatchError) as raised:
        getattr(index, method)(*arguments)
    assert str(raised.value) == (
        "invalid vector dimension: expected 3, got 1; use the same embedding model for indexing "
        "and queries")


# ---- Retrieval database ------------------------------------------------------------


def test_upsert_document_metadata_changed_while_read_writes_nothing():
    builder = _RetrievalDatabaseBuilder("corpus")
    metadata = {}
    metadata.update(a=TimestampRunning(lambda: metadata.pop("b")), b=1)
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        builder.upsert_document("d", "text", metadata, [1.0, 0.0])
    assert builder.dimension is None


def test_upsert_document_embedding_shortened_while_read():
    builder = _RetrievalDatabaseBuilder("corpus")
    embedding = []
    embedding.extend([1.0, FloatRunning(embedding.clear, 2.0), 3.0])
    assert builder.upsert_document("d", "text", {}, embedding) == [0]
    assert builder.dimension == 2


@pytest.mark.parametrize("method", ["semantic_search", "hybrid_search"])
def test_database_search_where_list_changed_while_read(method):
    builder = _RetrievalDatabaseBuilder("corpus", encoding="f32")
    builder.upsert_document("en", "english", {"lang": "en"}, [1.0, 0.0])
    builder.upsert_document("de", "german", {"lang": "de"}, [0.0, 1.0])
    database = builder.build()
    values = []
    values.extend(["de", TimestampRunning(values.clear), "en"])
    arguments = ([1.0, 1.0],) if method == "semantic_search" else ("german", [1.0, 1.0])
    hits = getattr(database, method)(*arguments, where={"lang": {"$in": values}})
    assert [hit["text"] for hit in hits] == ["german"]
