"""Core errors become Python exceptions through one mapping."""

import pytest

from orrimund_graph import _native

# kind -> (exception class, message of the test extension's sample error)
MAPPING = [
    ("InvalidIdentity", _native.InvalidIdentityError, "invalid record ID '': must not be empty"),
    ("InvalidCanonicalRecordValue", _native.OrrimundError,
     "invalid canonical record value at '$.a': non-finite float"),
    ("InvalidCandidateScopeChunkId", _native.OrrimundError,
     "invalid candidate scope chunk ID 7: unknown chunk"),
    ("StaleCandidateScope", _native.OrrimundError,
     "stale candidate scope: expected corpus 'a' generation 1, got corpus 'b' generation 2; "
     "rebuild the scope from the active index"),
    ("DimensionMismatch", _native.DimensionMismatchError,
     "invalid vector dimension: expected 384, got 3; use the same embedding model for indexing "
     "and queries"),
    ("MissingEmbedding", _native.OrrimundError, "missing embedding: chunk 'c'"),
    ("InvalidRangeFilter", _native.FilterError, "invalid range filter for metadata field 'year'"),
    ("UnsupportedEncoding", _native.UnsupportedFormatError,
     "unsupported vector encoding 'BinaryQuantized'"),
    ("RetrievalCapabilityUnavailable", _native.RetrievalCapabilityUnavailableError,
     "hybrid retrieval state is unavailable; rebuild or reload the database from its canonical "
     "corpus"),
    ("Persistence", _native.PersistenceError,
     "persistence load failed for '/x': not found. Check that the index path exists and is "
     "readable when loading, or that its parent directory is writable when saving"),
    ("InvalidQueryParameter", ValueError, "invalid query parameter 'alpha': bad"),
    ("InvalidFormat", _native.UnsupportedFormatError, "invalid index format: bad manifest"),
    ("CorruptIndex", _native.CorruptIndexError,
     "corrupt index file 'chunks.bin': checksum mismatch. Restore the index from a known-good "
     "copy, or rebuild and replace the index directory"),
]


@pytest.mark.parametrize("kind, cls, message", MAPPING, ids=[row[0] for row in MAPPING])
def test_py_error_maps_each_kind_to_its_class_with_the_display_text(test_ext, kind, cls, message):
    exception = test_ext.core_error(kind)
    assert type(exception) is cls
    assert exception.args == (message,)
    with pytest.raises(cls) as raised:
        test_ext.raise_core_error(kind)
    assert str(raised.value) == message


def test_query_parameter_errors_are_plain_value_errors(test_ext):
    assert not isinstance(test_ext.core_error("InvalidQueryParameter"), _native.OrrimundError)


# Graph error kinds by number, as the engine orders them, with the class each
# maps to; kinds with fields of their own are covered by the graph tests.
GRAPH_MAPPING = [
    (0, "x", "InvalidGraphSchemaError", "invalid graph schema: x"),
    (2, "x", "GraphQueryError", "invalid graph query: x"),
    (3, "invalid vector dimension: expected 2", "GraphError",
     "invalid vector dimension: expected 2"),
    (5, "x", "GraphError", "invalid graph snapshot: x"),
    (6, "x", "StaleGraphSelectionError", "stale graph generation: x"),
    (8, "x", "GraphError", "graph unavailable: x"),
    (11, "x", "GraphQueryError", "graph query limit exceeds the engine safety cap: x"),
    (13, "x", "GraphTimeoutError", "graph operation timed out: x"),
    (14, "invalid vector dimension: expected 2", "DimensionMismatchError",
     "Orrimund core operation failed: invalid vector dimension: expected 2"),
    (14, "retrieval is unavailable here", "RetrievalCapabilityUnavailableError",
     "Orrimund core operation failed: retrieval is unavailable here"),
    (14, "disk full", "GraphError", "Orrimund core operation failed: disk full"),
]


@pytest.mark.parametrize("kind, detail, cls, message", GRAPH_MAPPING)
def test_graph_errors_map_each_kind_to_its_class(test_ext, kind, detail, cls, message):
    error = test_ext.graph_error(kind, detail)
    assert type(error) is getattr(_native, cls)
    assert str(error) == message
