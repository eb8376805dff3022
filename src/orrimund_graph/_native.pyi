import os
from collections.abc import Mapping, Sequence
from typing import Any, Literal, NotRequired, Protocol, TypedDict

import numpy as np
import numpy.typing as npt
from typing_extensions import Buffer

from orrimund_graph.graph_types import TimestampMillis

MetadataValue = str | int | float | bool | TimestampMillis
Metadata = Mapping[str, MetadataValue]
# A sequence of floats, or a one-dimensional contiguous buffer of floats or
# integers. numpy arrays are named apart: their stubs declare the buffer
# protocol only from Python 3.12 on. A float32 array is read without a copy.
Embedding = Sequence[float] | npt.NDArray[np.floating[Any] | np.integer[Any]] | Buffer
# A two-dimensional buffer of floats or integers, one embedding per row. A
# C-contiguous float32 array is read without a copy.
EmbeddingMatrix = npt.NDArray[np.floating[Any] | np.integer[Any]] | Buffer

# Index.add() documents: "id" and "chunks" are required, as are a chunk's
# "text" and "embedding".
class ChunkDict(TypedDict):
    text: str
    embedding: Embedding
    metadata: NotRequired[Metadata]

class DocumentDict(TypedDict):
    id: str
    metadata: NotRequired[Metadata]
    chunks: list[ChunkDict]

class AddedDocument(TypedDict):
    id: str
    chunk_ids: list[int]

class SearchHit(TypedDict):
    chunk_id: int
    document_id: str
    text: str
    metadata: dict[str, MetadataValue]
    score: float
    trace: dict[str, float]

class KeywordHit(TypedDict):
    chunk_id: int
    document_id: str
    text: str
    metadata: dict[str, MetadataValue]
    score: float
    matched_terms: list[str]

class HybridTrace(TypedDict):
    alpha: float
    vector_rank: int | None
    keyword_rank: int | None
    normalized_vector_score: float | None
    normalized_keyword_score: float | None
    matched_terms: list[str]

class HybridHit(TypedDict):
    chunk_id: int
    document_id: str
    text: str
    metadata: dict[str, MetadataValue]
    score: float
    vector_score: float | None
    keyword_score: float | None
    matched_terms: list[str]
    trace: HybridTrace

class CompactionReport(TypedDict):
    chunks_before: int
    chunks_after: int
    chunks_removed: int
    estimated_bytes_before: int
    estimated_bytes_after: int
    estimated_bytes_reclaimed: int

# stats() of Index and the database classes. Bytes are estimates of what
# the chunk rows hold in memory (vector, text, document ID, metadata); dead
# chunks are tombstoned rows that compaction would drop.
class DatabaseStats(TypedDict):
    records: int  # live records; for Index, live documents
    live_chunks: int
    dead_chunks: int
    live_bytes: int
    dead_bytes: int
    generation: int

class Index:
    def __init__(self, dimension: int, metric: str = "cosine", encoding: str = "i8") -> None: ...
    def add(self, documents: list[DocumentDict]) -> list[AddedDocument]: ...
    def delete_document(self, document_id: str) -> int: ...
    def search(
        self, embedding: Embedding, *, limit: int = 10, where: Mapping[str, Any] | None = None
    ) -> list[SearchHit]: ...
    def search_batch(
        self,
        embeddings: EmbeddingMatrix,
        *,
        limit: int = 10,
        where: Mapping[str, Any] | None = None,
    ) -> list[list[SearchHit]]: ...
    def keyword_search(
        self, text: str, *, limit: int = 10, where: Mapping[str, Any] | None = None
    ) -> list[KeywordHit]: ...
    def hybrid_search(
        self,
        text: str,
        embedding: Embedding,
        *,
        limit: int = 10,
        where: Mapping[str, Any] | None = None,
        vector_candidates: int | None = None,
        keyword_candidates: int | None = None,
        alpha: float = 0.6,
    ) -> list[HybridHit]: ...
    def stats(self) -> DatabaseStats: ...
    def chunk_embeddings(self, chunk_ids: Sequence[int]) -> npt.NDArray[np.float32]: ...
    def compact(self) -> CompactionReport: ...
    def save(self, path: str | os.PathLike[str], *, include_bm25: bool = True) -> FileSizeReport: ...
    @staticmethod
    def load(path: str | os.PathLike[str]) -> Index: ...
    @staticmethod
    def validate(path: str | os.PathLike[str]) -> None: ...
    @property
    def dimension(self) -> int: ...
    @property
    def active_chunk_count(self) -> int: ...
    @property
    def total_chunk_count(self) -> int: ...
    @property
    def tombstoned_chunk_count(self) -> int: ...

# The JSON shapes read by _RetrievalDatabaseBuilder.add (serialise a list of
# RetrievalRecordBatch with json.dumps). Values are externally tagged:
# record values "Null", {"Bool": b}, {"I64": n}, {"F64": x}, {"String": s},
# {"List": [...]}, {"Map": {...}}; metadata values {"String": s},
# {"Integer": n}, {"Float": x}, {"Boolean": b}, {"TimestampMillis": n}.
class RecordJson(TypedDict):
    id: str
    record_type: str
    fields: dict[str, Any]
    content: NotRequired[str | None]

class RetrievalChunkBatch(TypedDict):
    key: str
    text: str
    embedding: NotRequired[list[float]]  # left out with add(..., embeddings=rows)
    metadata: NotRequired[dict[str, dict[str, Any]]]

class RetrievalRecordBatch(TypedDict):
    record: RecordJson
    projected_metadata: NotRequired[dict[str, dict[str, Any]]]
    chunks: list[RetrievalChunkBatch]

class FileSizeReport(TypedDict):
    manifest_bytes: int
    vectors_bytes: int
    chunks_bytes: int
    records_bytes: int
    bm25_bytes: int
    tombstones_bytes: int
    total_bytes: int

class _RetrievalDatabaseBuilder:
    def __init__(self, corpus_id: str, metric: str = "cosine", encoding: str = "i8") -> None: ...
    # With embeddings (one row per chunk, in chunk order across the batches),
    # the chunks leave out "embedding". The array is read without the
    # interpreter lock: leave it unchanged until the call returns.
    def add(
        self,
        records_json: str,
        *,
        embeddings: npt.NDArray[np.float32] | None = None,
    ) -> list[list[int]]: ...
    def upsert_document(
        self, document_id: str, text: str, metadata: Metadata, embedding: Embedding
    ) -> list[int]: ...
    def build(self) -> _RetrievalDatabase: ...
    @property
    def dimension(self) -> int | None: ...

class _RetrievalDatabase:
    @staticmethod
    def load(path: str | os.PathLike[str]) -> _RetrievalDatabase: ...
    @staticmethod
    def validate(path: str | os.PathLike[str]) -> None: ...
    def save(self, path: str | os.PathLike[str]) -> FileSizeReport: ...
    def semantic_search(
        self, embedding: Embedding, *, limit: int = 10, where: Mapping[str, Any] | None = None
    ) -> list[SearchHit]: ...
    def semantic_search_batch(
        self,
        embeddings: EmbeddingMatrix,
        *,
        limit: int = 10,
        where: Mapping[str, Any] | None = None,
    ) -> list[list[SearchHit]]: ...
    def hybrid_search(
        self,
        text: str,
        embedding: Embedding,
        *,
        limit: int = 10,
        where: Mapping[str, Any] | None = None,
        vector_candidates: int | None = None,
        keyword_candidates: int | None = None,
        alpha: float = 0.6,
    ) -> list[HybridHit]: ...
    def stats(self) -> DatabaseStats: ...
    def chunk_embeddings(self, chunk_ids: Sequence[int]) -> npt.NDArray[np.float32]: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...

# Graph databases. add() reads a list of GraphRecordBatch as JSON; chunks
# of graph-only records carry no embedding.
class GraphChunkBatch(TypedDict):
    key: str
    text: str
    embedding: NotRequired[None]
    metadata: NotRequired[dict[str, dict[str, Any]]]

class GraphRecordBatch(TypedDict):
    record: RecordJson
    projected_metadata: NotRequired[dict[str, dict[str, Any]]]
    chunks: list[GraphChunkBatch]

GraphNode = tuple[str, str, str | None]  # (node_type, record_id, chunk_key)
Traversal = tuple[str, str, int, int]  # (relationship, direction, min_hops, max_hops)
QueryLimits = tuple[int, int, int, int]  # (max_hops, max_visited, max_results, max_working_bytes)

class GraphNodeDict(TypedDict):
    node_type: str
    record_id: str
    chunk_key: str | None

class GraphProvenance(TypedDict):
    schema_rule_index: int
    source_record_id: str
    source_field: list[str] | None
    derived_inverse: bool
    built_in: bool

class GraphPathEdge(TypedDict):
    relationship: str
    source: GraphNodeDict
    target: GraphNodeDict
    occurrence_ordinal: int
    provenance: GraphProvenance

class GraphMatch(TypedDict):
    node: GraphNodeDict
    depth: int
    path: list[GraphPathEdge]

class GraphTrace(TypedDict):
    seed_count: int
    visited_states: int
    traversed_edges: int
    result_count: int
    diagnostics: int
    projected_chunk_count: int

class GraphSelectionDict(TypedDict):
    corpus_id: str
    generation: int
    matches: list[GraphMatch]
    truncated: Literal["MaxHops", "MaxVisited", "MaxResults", "MaxWorkingBytes"] | None
    trace: GraphTrace

class GraphCandidate(TypedDict):
    record_id: str
    chunk_key: str

class GraphProjection(TypedDict):
    candidates: list[GraphCandidate]
    source_nodes: int
    projected_chunks_before_filter: int
    projected_chunks_after_filter: int

class _GraphCancellationToken:
    def __init__(self) -> None: ...
    def cancel(self) -> None: ...
    @property
    def cancelled(self) -> bool: ...

class _GraphSelection:
    def materialize(self) -> GraphSelectionDict: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    @property
    def projected_chunk_count(self) -> int: ...

class _GraphDatabaseBuilder:
    def __init__(self, corpus_id: str, schema_json: str) -> None: ...
    def add(self, records_json: str) -> list[list[int]]: ...
    def upsert_record(self, record_json: str) -> list[int]: ...
    def build(self) -> _GraphDatabase: ...

# Stub-only: the graph methods that _GraphDatabase and _GraphRetrievalDatabase
# both have (at run time neither derives from it).
class _GraphQueries(Protocol):
    def query_nodes(
        self,
        nodes: list[GraphNode],
        traversals: list[Traversal],
        limits: QueryLimits,
        *,
        cancellation: _GraphCancellationToken | None = None,
        timeout_ms: int | None = None,
    ) -> _GraphSelection: ...
    def query_equals(
        self,
        node_type: str,
        field: list[str],
        values: list[str | int | bool],
        traversals: list[Traversal],
        limits: QueryLimits,
        *,
        cancellation: _GraphCancellationToken | None = None,
        timeout_ms: int | None = None,
    ) -> _GraphSelection: ...
    def project_candidates(
        self, selection: _GraphSelection, *, where: Mapping[str, Any] | None = None
    ) -> GraphProjection: ...
    def records_json(self, record_ids: list[str]) -> str: ...
    def chunks_json(self, chunk_ids: list[int]) -> str: ...
    def stats(self) -> DatabaseStats: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...

class GraphFileSizeReport(TypedDict):
    corpus_bytes: int  # 0 for a graph retrieval database
    schema_bytes: int
    graph_bytes: int

class _GraphDatabase(_GraphQueries):
    @staticmethod
    def load(path: str | os.PathLike[str]) -> _GraphDatabase: ...
    @staticmethod
    def validate(path: str | os.PathLike[str]) -> None: ...
    def save(self, path: str | os.PathLike[str]) -> GraphFileSizeReport: ...

# Graph retrieval databases. add() reads a list of RetrievalRecordBatch as
# JSON: every chunk carries an embedding, in the JSON or as its row of
# `embeddings` (as for _RetrievalDatabaseBuilder.add).
class _GraphRetrievalDatabaseBuilder:
    def __init__(
        self, corpus_id: str, schema_json: str, metric: str = "cosine", encoding: str = "i8"
    ) -> None: ...
    def add(
        self,
        records_json: str,
        *,
        embeddings: npt.NDArray[np.float32] | None = None,
    ) -> list[list[int]]: ...
    def upsert_record(self, record_json: str, embedding: Embedding | None) -> list[int]: ...
    def build(self) -> _GraphRetrievalDatabase: ...
    @property
    def dimension(self) -> int | None: ...

class _GraphRetrievalDatabase(_GraphQueries):
    @staticmethod
    def load(path: str | os.PathLike[str]) -> _GraphRetrievalDatabase: ...
    @staticmethod
    def validate(path: str | os.PathLike[str]) -> None: ...
    def save(self, path: str | os.PathLike[str]) -> GraphFileSizeReport: ...
    def search(
        self,
        embedding: Embedding,
        *,
        limit: int = 10,
        where: Mapping[str, Any] | None = None,
        selection: _GraphSelection | None = None,
    ) -> list[SearchHit]: ...
    def search_batch(
        self,
        embeddings: EmbeddingMatrix,
        *,
        limit: int = 10,
        where: Mapping[str, Any] | None = None,
        selection: _GraphSelection | None = None,
    ) -> list[list[SearchHit]]: ...
    def hybrid_search(
        self,
        text: str,
        embedding: Embedding,
        *,
        limit: int = 10,
        where: Mapping[str, Any] | None = None,
        selection: _GraphSelection | None = None,
        vector_candidates: int | None = None,
        keyword_candidates: int | None = None,
        alpha: float = 0.6,
    ) -> list[HybridHit]: ...
    def chunk_embeddings(self, chunk_ids: Sequence[int]) -> npt.NDArray[np.float32]: ...

class TextChunk(TypedDict):
    text: str
    start_byte: int
    end_byte: int

def chunk_text(
    text: str,
    *,
    max_characters: int,
    overlap_characters: int = 0,
    strategy: Literal["sentence", "fixed"] | str = "sentence",
) -> list[TextChunk]: ...

class OrrimundError(Exception): ...
class DimensionMismatchError(OrrimundError): ...
class PersistenceError(OrrimundError): ...
class FilterError(OrrimundError): ...
class UnsupportedFormatError(OrrimundError): ...
class CorruptIndexError(OrrimundError): ...
class InvalidIdentityError(OrrimundError): ...
class RetrievalCapabilityUnavailableError(OrrimundError): ...
class GraphError(OrrimundError): ...
class InvalidGraphSchemaError(GraphError): ...
class GraphQueryError(GraphError): ...
class GraphCancelledError(GraphError): ...
class GraphTimeoutError(GraphError): ...
class StaleGraphSelectionError(GraphError): ...
