"""Embedded retrieval engine: exact vector search, BM25 keyword search, hybrid
fusion, metadata filters, record databases, a typed property graph and a text
chunker, all in process. The engine is the C++ extension module ``_native``."""

from orrimund_graph._native import (
    CorruptIndexError,
    DimensionMismatchError,
    FilterError,
    GraphCancelledError,
    GraphError,
    GraphQueryError,
    GraphTimeoutError,
    Index,
    InvalidGraphSchemaError,
    InvalidIdentityError,
    OrrimundError,
    PersistenceError,
    RetrievalCapabilityUnavailableError,
    StaleGraphSelectionError,
    UnsupportedFormatError,
    chunk_text,
)
from orrimund_graph.graph_types import TimestampMillis

__version__ = "0.1.0"

__all__ = [
    "CorruptIndexError",
    "DimensionMismatchError",
    "FilterError",
    "GraphCancelledError",
    "GraphError",
    "GraphQueryError",
    "GraphTimeoutError",
    "Index",
    "InvalidGraphSchemaError",
    "InvalidIdentityError",
    "OrrimundError",
    "PersistenceError",
    "RetrievalCapabilityUnavailableError",
    "StaleGraphSelectionError",
    "TimestampMillis",
    "UnsupportedFormatError",
    "chunk_text",
]
