"""Embedded retrieval engine: exact vector search, BM25 keyword search, hybrid
fusion, metadata filters, record databases, a typed property graph and a text
chunker, all in process. The engine is the C++ extension module ``_native``.

Start with :class:`RetrievalDatabase` (records searched by vector and hybrid
queries), :class:`GraphDatabase` (records as a typed graph) or
:class:`GraphRetrievalDatabase` (both, with searches confined to a graph
selection). :class:`Index` is the lower-level chunk index.
"""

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
from orrimund_graph.databases import (
    CancellationToken,
    GraphDatabase,
    GraphDatabaseBuilder,
    GraphRetrievalDatabase,
    GraphRetrievalDatabaseBuilder,
    RetrievalDatabase,
    RetrievalDatabaseBuilder,
    Selection,
)
from orrimund_graph.graph import (
    ChunkNodes,
    FieldEquals,
    GraphSchema,
    NodeMapping,
    Relationship,
    Step,
    equals,
    incoming,
    outgoing,
)
from orrimund_graph.graph_types import TimestampMillis
from orrimund_graph.progress import OperationStoppedError, Progress
from orrimund_graph.records import Chunk, Record, StoredChunk
from orrimund_graph.results import (
    Candidate,
    DatabaseStats,
    GraphFileSizes,
    GraphMatch,
    GraphTrace,
    HybridHit,
    HybridTrace,
    IndexFileSizes,
    Node,
    PathEdge,
    Projection,
    Provenance,
    SearchHit,
)

__version__ = "0.1.0"

__all__ = [
    "CancellationToken",
    "Candidate",
    "Chunk",
    "ChunkNodes",
    "CorruptIndexError",
    "DatabaseStats",
    "DimensionMismatchError",
    "FieldEquals",
    "FilterError",
    "GraphCancelledError",
    "GraphDatabase",
    "GraphDatabaseBuilder",
    "GraphError",
    "GraphFileSizes",
    "GraphMatch",
    "GraphQueryError",
    "GraphRetrievalDatabase",
    "GraphRetrievalDatabaseBuilder",
    "GraphSchema",
    "GraphTimeoutError",
    "GraphTrace",
    "HybridHit",
    "HybridTrace",
    "Index",
    "IndexFileSizes",
    "InvalidGraphSchemaError",
    "InvalidIdentityError",
    "Node",
    "NodeMapping",
    "OperationStoppedError",
    "OrrimundError",
    "PathEdge",
    "PersistenceError",
    "Progress",
    "Projection",
    "Provenance",
    "Record",
    "Relationship",
    "RetrievalCapabilityUnavailableError",
    "RetrievalDatabase",
    "RetrievalDatabaseBuilder",
    "SearchHit",
    "Selection",
    "StaleGraphSelectionError",
    "Step",
    "StoredChunk",
    "TimestampMillis",
    "UnsupportedFormatError",
    "chunk_text",
    "equals",
    "incoming",
    "outgoing",
]
