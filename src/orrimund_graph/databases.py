"""The public database classes: record databases searched by vector and
hybrid queries, graph databases queried by traversals, and graph retrieval
databases that do both and confine searches to a graph selection.

Each class has a builder (``RetrievalDatabase.builder(...)``) that collects
records, and a ``create(...)`` that builds from records in one call. Loaded
and built databases are context managers; leaving the block closes the
database and releases its hold on the saved generation.

Thread rules: searches, queries, ``save`` and ``stats`` may run side by side
from many threads (the engine releases the interpreter lock while it works).
``close`` and every builder call need the object to themselves: started
while another call on the same object runs, they fail at once with
``RuntimeError`` ("Already borrowed") instead of waiting, so no call can
block another for the length of a search. ``refresh`` may run beside
searches: calls already running finish on the generation they started on.
"""

# pyright: reportPrivateUsage=false
# This module is where the public classes wrap the engine's low-level ones.

from __future__ import annotations

import asyncio
import json
import math
import os
import threading
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from types import TracebackType
from typing import Any, ClassVar, Generic, TypeVar

import numpy as np
import numpy.typing as npt

from orrimund_graph import _native
from orrimund_graph._native import StaleGraphSelectionError
from orrimund_graph.graph import (
    MAX_VISITED,
    MAX_WORKING_BYTES,
    FieldEquals,
    GraphSchema,
    Seeds,
    Step,
    node_tuples,
    query_limits,
)
from orrimund_graph.progress import ProgressOption, Reporter, Task
from orrimund_graph.records import (
    EmbeddingRule,
    Record,
    RecordInput,
    StoredChunk,
    batches_json,
    embedding_vector,
    record_batch,
    record_from_json,
    stored_chunk_from_json,
    where_filter,
    with_embedding_lists,
)
from orrimund_graph.results import (
    DatabaseStats,
    GraphFileSizes,
    GraphMatch,
    GraphTrace,
    HybridHit,
    IndexFileSizes,
    Node,
    Projection,
    SearchHit,
    TruncationReason,
    matches_from_dicts,
)

__all__ = [
    "CancellationToken",
    "GraphDatabase",
    "GraphDatabaseBuilder",
    "GraphRetrievalDatabase",
    "GraphRetrievalDatabaseBuilder",
    "RetrievalDatabase",
    "RetrievalDatabaseBuilder",
    "Selection",
]

PathLike = str | os.PathLike[str]
Where = Mapping[str, Any]

_ENCODINGS = {"int8": "i8", "i8": "i8", "float16": "f16", "half": "f16", "f16": "f16",
              "bfloat16": "bf16", "bf16": "bf16", "float32": "f32", "single": "f32",
              "f32": "f32"}
_METRICS = {"cosine": "cosine", "dot": "dot_product", "dot_product": "dot_product",
            "inner_product": "dot_product", "ip": "dot_product"}
_DEFAULT_BATCH = 1000


def encoding_name(encoding: str | type[Any] | np.dtype[Any]) -> str:
    """The engine's name for an encoding written as people type it ("int8",
    "float16", "bfloat16", "float32") or as a numpy dtype."""
    if not isinstance(encoding, str):
        encoding = np.dtype(encoding).name
    name = _ENCODINGS.get(encoding.lower())
    if name is None:
        raise ValueError(f"unsupported encoding {encoding!r}; expected 'int8', 'float16', "
                         "'bfloat16' or 'float32'")
    return name


def metric_name(metric: str) -> str:
    """The engine's name for a metric: "cosine", or the inner product as
    "dot", "dot_product", "inner_product" or "ip"."""
    return _METRICS.get(metric.lower(), metric)


def _schema_json(schema: GraphSchema | Mapping[str, Any] | str) -> str:
    if isinstance(schema, GraphSchema):
        return schema.to_json()
    if isinstance(schema, str):
        return schema
    return json.dumps(schema, ensure_ascii=False)


def query_vector(embedding: npt.ArrayLike) -> npt.NDArray[np.float32]:
    """A query embedding as float32; non-finite values would give every
    chunk a NaN score, so they are refused."""
    return embedding_vector(embedding, "query embedding", check_finite=True)


def query_matrix(embeddings: npt.ArrayLike) -> npt.NDArray[np.float32]:
    """Query embeddings, one per row, as a C-contiguous float32 matrix (the
    engine reads that in place). A row with a non-finite value is refused as
    ``query_vector`` refuses one query, naming the row."""
    try:
        with np.errstate(over="ignore"):  # too large for float32: refused below as infinite
            matrix = np.ascontiguousarray(embeddings, dtype=np.float32)
    except (TypeError, ValueError) as error:
        raise TypeError(f"query embeddings must be a 2-D array of numbers: {error}") from None
    if matrix.ndim != 2:
        raise ValueError(f"query embeddings must be a 2-D array, one query per row; got shape "
                         f"{matrix.shape}")
    finite = np.isfinite(matrix)
    if not finite.all():
        row = int(np.flatnonzero(~finite.all(axis=1))[0])
        embedding_vector(matrix[row], f"query embedding {row}", check_finite=True)
    return matrix


def _manifest_signature(path: PathLike) -> tuple[int, int, int] | None:
    # Saves publish a new manifest by renaming a fresh file over the old one,
    # so its inode, time and size change with every published generation.
    try:
        status = os.stat(os.path.join(os.fspath(path), "manifest.json"))
    except OSError:
        return None
    return (status.st_ino, status.st_mtime_ns, status.st_size)


class CancellationToken(_native._GraphCancellationToken):
    """Cancels the traversals it is passed to, from any thread: ``cancel()``
    makes them raise GraphCancelledError. One token may serve many queries."""


NativeT = TypeVar("NativeT", bound=Any)
ResultT = TypeVar("ResultT")
DatabaseT = TypeVar("DatabaseT", bound="_Database[Any]")


class _Database(Generic[NativeT]):
    """What every database class has: load, validate, save, stats, refresh,
    close and the context manager."""

    _native_class: ClassVar[Any]
    _closed_message: ClassVar[str]

    def __init__(self, native: NativeT, path: PathLike | None = None,
                 signature: tuple[int, int, int] | None = None) -> None:
        self._native = native
        self._path = path
        self._signature: tuple[int, int, int] | None = signature
        self._refreshing = threading.Lock()

    @classmethod
    def load(cls: type[DatabaseT], path: PathLike, *,
             progress: ProgressOption = None) -> DatabaseT:
        """Opens the database saved at ``path``. A graph database holds a
        lease on the generation it loaded until it is closed, so later saves
        keep that generation on disk for it."""
        def open_at_path() -> DatabaseT:
            signature = _manifest_signature(path)
            return cls(cls._native_class.load(path), path, signature)

        return _one_step(progress, "load", open_at_path)

    @classmethod
    def validate(cls, path: PathLike) -> None:
        """Checks the database saved at ``path`` completely (checksums,
        formats) without keeping it; raises what ``load`` would raise."""
        cls._native_class.validate(path)

    def refresh(self) -> bool:
        """Moves a loaded database to the newest generation saved at its
        path, releasing the old one. Returns False when there is nothing
        newer. Selections made before a refresh are stale if the records
        changed."""
        if self._path is None:
            raise RuntimeError("refresh() needs a database opened with load()")
        with self._refreshing:
            if self._native.closed:
                raise RuntimeError(self._closed_message)
            signature = _manifest_signature(self._path)
            if signature == self._signature:
                return False
            replacement = self._native_class.load(self._path)
            previous = self._native
            self._native = replacement
            self._signature = signature
        try:
            previous.close()
        except RuntimeError:
            # A call in another thread still uses the old generation; its
            # lease goes when that call returns and the last reference drops.
            pass
        return True

    def stats(self) -> DatabaseStats:
        """Live and dead (superseded) chunk counts and their bytes in memory."""
        return DatabaseStats(**self._native.stats())

    def close(self) -> None:
        """Frees the database and releases its lease; later calls raise
        RuntimeError or GraphError. Closing twice is harmless."""
        self._native.close()

    @property
    def closed(self) -> bool:
        """Whether close() was called."""
        return bool(self._native.closed)

    def __enter__(self: DatabaseT) -> DatabaseT:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        where = "" if self._path is None else f" {os.fspath(self._path)!r}"
        return f"<{type(self).__name__}{where} ({state})>"


def _add_records(native_add: Any, records: Iterable[RecordInput], embeddings: EmbeddingRule,
                 batch_size: int, progress: ProgressOption, check_finite: bool
                 ) -> list[list[int]]:
    """Adds records in batches of ``batch_size``, reporting after each. A
    failing record stops the call; the batches before it stay added, and so
    do the records before it in its own batch."""
    if batch_size < 1:
        raise ValueError("batch_size must be at least 1")
    total = len(records) if isinstance(records, Sequence) else None
    chunk_ids: list[list[int]] = []
    converted: list[Converted] = []
    # A report waits until the next record shows that more are coming, so
    # the last one can say that everything is done.
    unreported = False

    def write() -> None:
        nonlocal unreported
        if converted:
            chunk_ids.extend(_write(native_add, converted, embeddings))
            converted.clear()
            unreported = True

    with Reporter(progress, "ingest", total, "records") as reporter:
        reporter.report(0)
        for record in records:
            if unreported:
                reporter.report(len(chunk_ids))
                unreported = False
            try:
                converted.append(record_batch(record, embeddings, check_finite))
            except BaseException:
                # Records before a bad one are added, as within a native batch.
                write()
                raise
            if len(converted) == batch_size:
                write()
        write()
        if unreported:
            reporter.report(len(chunk_ids), total=len(chunk_ids))
    return chunk_ids


Converted = tuple[dict[str, Any], list[npt.NDArray[np.float32]]]


def _write(native_add: Any, converted: Sequence[Converted], embeddings: EmbeddingRule
           ) -> list[list[int]]:
    """Writes converted records in order; the first failure stops the rest.

    Embeddings go to the builder as float32 arrays, one per run of consecutive
    records whose chunks share one length, rather than as JSON numbers, which
    would cost far more to write than the engine spends on the records. A
    record whose own chunks differ in length can't be a block of rows: it goes
    alone with its embeddings in the JSON, and the engine reports the
    mismatch as for any record."""
    if embeddings == "forbidden":
        return list(native_add(batches_json([batch for batch, _ in converted])))
    written: list[list[int]] = []

    def write_run(run: Sequence[Converted], length: int) -> None:
        if not run:
            return
        rows = np.empty((sum(len(vectors) for _, vectors in run), length), dtype=np.float32)
        position = 0
        for _, vectors in run:
            for vector in vectors:
                rows[position] = vector
                position += 1
        written.extend(native_add(batches_json([batch for batch, _ in run]), embeddings=rows))

    # The run is converted[start:i]; run_length is the length of its rows,
    # None while it has none.
    start, run_length = 0, None
    for i, (batch, vectors) in enumerate(converted):
        lengths = {len(vector) for vector in vectors}
        if len(lengths) > 1:
            write_run(converted[start:i], run_length or 0)
            written.extend(native_add(batches_json([with_embedding_lists(batch, vectors)])))
            start, run_length = i + 1, None
        elif lengths:
            (length,) = lengths
            if run_length is not None and length != run_length:
                write_run(converted[start:i], run_length)
                start = i
            run_length = length
    write_run(converted[start:], run_length or 0)
    return written


def _one_step(progress: ProgressOption, task: Task, work: Callable[[], ResultT]) -> ResultT:
    """``work()``, reported as one step of ``task``: before it starts (where
    the callback may still stop it) and once it is done."""
    with Reporter(progress, task, 1, "steps") as reporter:
        reporter.report(0)
        result = work()
        reporter.report(1)
    return result


def _build(builder: Any, progress: ProgressOption) -> Any:
    return _one_step(progress, "build", builder.build)


class _Searches:
    """Vector and hybrid search, shared by the two databases with vectors."""

    _native: Any

    def _search(self, vector: npt.NDArray[np.float32], limit: int, where: Where | None,
                selection: Selection | None) -> list[dict[str, Any]]:
        raise NotImplementedError

    def _hybrid(self, text: str, vector: npt.NDArray[np.float32], options: dict[str, Any]
                ) -> list[dict[str, Any]]:
        raise NotImplementedError

    def search(self, embedding: npt.ArrayLike, *, limit: int = 10, where: Where | None = None,
               selection: Selection | None = None) -> list[SearchHit]:
        """The ``limit`` chunks whose embeddings score highest against
        ``embedding``, best first, among those that pass ``where`` (and lie
        in ``selection``'s chunks, for graph retrieval databases)."""
        hits = self._search(query_vector(embedding), limit, where_filter(where), selection)
        return [SearchHit.from_dict(hit) for hit in hits]

    def _search_batch(self, matrix: npt.NDArray[np.float32], limit: int, where: Where | None,
                      selection: Selection | None) -> list[list[dict[str, Any]]]:
        raise NotImplementedError

    def search_batch(self, embeddings: npt.ArrayLike, *, limit: int = 10,
                     where: Where | None = None,
                     selection: Selection | None = None) -> list[list[SearchHit]]:
        """``search`` for many queries at once: ``embeddings`` is a 2-D array
        with one query embedding per row, and the result holds one list of
        hits per row, each exactly what ``search`` returns for that row.
        The stored vectors are read once for the whole batch rather than
        once per query, which serves many queries several times faster than
        one call each. ``where`` and ``selection`` apply to every query."""
        batches = self._search_batch(query_matrix(embeddings), limit, where_filter(where),
                                     selection)
        return [[SearchHit.from_dict(hit) for hit in hits] for hits in batches]

    def hybrid_search(self, text: str, embedding: npt.ArrayLike, *, limit: int = 10,
                      where: Where | None = None, selection: Selection | None = None,
                      vector_candidates: int | None = None,
                      keyword_candidates: int | None = None,
                      alpha: float = 0.6) -> list[HybridHit]:
        """Vector and BM25 keyword search fused: each side's candidates are
        min-max normalised, then weighted ``alpha`` (vector) and
        ``1 - alpha`` (keyword). Each hit carries a trace of both sides."""
        options: dict[str, Any] = {"limit": limit, "where": where_filter(where),
                                   "vector_candidates": vector_candidates,
                                   "keyword_candidates": keyword_candidates, "alpha": alpha}
        if selection is not None:
            options["selection"] = selection
        hits = self._hybrid(text, query_vector(embedding), options)
        return [HybridHit.from_dict(hit) for hit in hits]

    async def asearch(self, embedding: npt.ArrayLike, *, limit: int = 10,
                      where: Where | None = None,
                      selection: Selection | None = None) -> list[SearchHit]:
        """``search`` on a worker thread, for asyncio programs."""
        return await asyncio.to_thread(self.search, embedding, limit=limit, where=where,
                                       selection=selection)

    async def ahybrid_search(self, text: str, embedding: npt.ArrayLike, *, limit: int = 10,
                             where: Where | None = None, selection: Selection | None = None,
                             vector_candidates: int | None = None,
                             keyword_candidates: int | None = None,
                             alpha: float = 0.6) -> list[HybridHit]:
        """``hybrid_search`` on a worker thread, for asyncio programs."""
        return await asyncio.to_thread(
            self.hybrid_search, text, embedding, limit=limit, where=where, selection=selection,
            vector_candidates=vector_candidates, keyword_candidates=keyword_candidates,
            alpha=alpha)

    def chunk_embeddings(self, chunk_ids: Sequence[int]) -> npt.NDArray[np.float32]:
        """The stored embeddings of live chunks as a (len(chunk_ids),
        dimension) float32 array, decoded from the database's encoding
        (unit length under the cosine metric)."""
        embeddings: npt.NDArray[np.float32] = self._native.chunk_embeddings(list(chunk_ids))
        return embeddings


# ---- Retrieval databases ----


class RetrievalDatabase(_Searches, _Database[Any]):
    """Records whose chunks carry embeddings, searched by vector and hybrid
    queries with metadata filters."""

    _native_class = _native._RetrievalDatabase
    _closed_message = "retrieval database has been closed"

    @staticmethod
    def builder(corpus_id: str, *, metric: str = "cosine",
                encoding: str | type[Any] | np.dtype[Any] = "int8") -> RetrievalDatabaseBuilder:
        """A builder for a new database; see RetrievalDatabaseBuilder."""
        return RetrievalDatabaseBuilder(corpus_id, metric=metric, encoding=encoding)

    @classmethod
    def create(cls, corpus_id: str, records: Iterable[RecordInput], *, metric: str = "cosine",
               encoding: str | type[Any] | np.dtype[Any] = "int8",
               batch_size: int = _DEFAULT_BATCH, progress: ProgressOption = None,
               check_finite: bool = True) -> RetrievalDatabase:
        """Builds a database from ``records`` in one call."""
        builder = cls.builder(corpus_id, metric=metric, encoding=encoding)
        builder.add(records, batch_size=batch_size, progress=progress, check_finite=check_finite)
        return builder.build(progress=progress)

    def save(self, path: PathLike, *, progress: ProgressOption = None) -> IndexFileSizes:
        """Saves a new snapshot at ``path``; a crash at any moment leaves the
        previous snapshot or the new one, never a mix."""
        return IndexFileSizes(**_one_step(progress, "save", lambda: self._native.save(path)))

    def _search(self, vector: npt.NDArray[np.float32], limit: int, where: Where | None,
                selection: Selection | None) -> list[dict[str, Any]]:
        if selection is not None:
            raise TypeError("selection= needs a GraphRetrievalDatabase")
        hits: list[dict[str, Any]] = self._native.semantic_search(vector, limit=limit,
                                                                  where=where)
        return hits

    def _search_batch(self, matrix: npt.NDArray[np.float32], limit: int, where: Where | None,
                      selection: Selection | None) -> list[list[dict[str, Any]]]:
        if selection is not None:
            raise TypeError("selection= needs a GraphRetrievalDatabase")
        batches: list[list[dict[str, Any]]] = self._native.semantic_search_batch(
            matrix, limit=limit, where=where)
        return batches

    def _hybrid(self, text: str, vector: npt.NDArray[np.float32], options: dict[str, Any]
                ) -> list[dict[str, Any]]:
        if "selection" in options:
            raise TypeError("selection= needs a GraphRetrievalDatabase")
        hits: list[dict[str, Any]] = self._native.hybrid_search(text, vector, **options)
        return hits


class _Builder:
    """Collects records; ``build()`` consumes the builder."""

    _native: Any
    _embeddings: ClassVar[EmbeddingRule]

    def add(self, records: Iterable[RecordInput], *, batch_size: int = _DEFAULT_BATCH,
            progress: ProgressOption = None, check_finite: bool = True) -> list[list[int]]:
        """Adds (or replaces, by id) ``records``: Record objects or dicts with
        the same keys. Returns each record's new chunk ids. A bad record
        raises; the records before it stay added. ``check_finite=False``
        admits infinite embedding values."""
        return _add_records(self._native.add, records, self._embeddings, batch_size, progress,
                            check_finite)


class _VectorBuilder(_Builder):
    """A builder whose chunks all carry embeddings."""

    _embeddings = "required"

    @property
    def dimension(self) -> int | None:
        """The embedding dimension, once a chunk has fixed it."""
        dimension: int | None = self._native.dimension
        return dimension


class RetrievalDatabaseBuilder(_VectorBuilder):
    """Builds a RetrievalDatabase. The first chunk's embedding fixes the
    dimension; records without chunks wait until then."""

    def __init__(self, corpus_id: str, *, metric: str = "cosine",
                 encoding: str | type[Any] | np.dtype[Any] = "int8") -> None:
        self._native = _native._RetrievalDatabaseBuilder(
            corpus_id, metric=metric_name(metric), encoding=encoding_name(encoding))

    def build(self, *, progress: ProgressOption = None) -> RetrievalDatabase:
        """The database; the builder is consumed."""
        return RetrievalDatabase(_build(self._native, progress))


# ---- Graph databases ----


class Selection:
    """The result of a traversal: the matched nodes with depths and paths,
    and the chunks they project onto. Pass it to ``search(selection=...)`` to
    confine a search to those chunks. It belongs to the corpus generation
    that made it: once the database holds other records (after a refresh to
    a newer save), using it raises StaleGraphSelectionError."""

    def __init__(self, native: Any, database: _GraphQueries, origin: Any) -> None:
        self._native = native
        self._database = database
        # The engine object that ran the traversal: a refresh replaces it.
        self._origin = origin
        self._materialized: dict[str, Any] | None = None

    def scope_in(self, database: Any) -> Any:
        """The engine's selection, once it is known to come from the engine
        object ``database``. Another object (a refreshed database) may hold
        other records under the same corpus id and generation, which the
        engine's own check can't tell apart, so it is refused as stale."""
        if database is not self._origin:
            raise StaleGraphSelectionError(
                "graph selection was made before the database was refreshed or by another "
                "database; traverse again")
        return self._native

    def _result(self) -> dict[str, Any]:
        result = self._materialized
        if result is None:
            result = self._materialized = self._native.materialize()
        return result

    @property
    def matches(self) -> list[GraphMatch]:
        """Matches ordered by depth, then node."""
        return matches_from_dicts(self._result()["matches"])

    @property
    def nodes(self) -> list[Node]:
        """The matched nodes, in match order."""
        return [Node.from_dict(match["node"]) for match in self._result()["matches"]]

    @property
    def truncated(self) -> TruncationReason | None:
        """Which limit cut the traversal short, or None."""
        reason: TruncationReason | None = self._result()["truncated"]
        return reason

    @property
    def trace(self) -> GraphTrace:
        """The traversal's counters."""
        return GraphTrace(**self._result()["trace"])

    @property
    def corpus_id(self) -> str:
        """The corpus the traversal ran on."""
        return str(self._result()["corpus_id"])

    @property
    def generation(self) -> int:
        """The corpus generation the traversal ran on."""
        return int(self._result()["generation"])

    @property
    def projected_chunk_count(self) -> int:
        """How many chunks the matched nodes own (before any filter)."""
        return int(self._native.projected_chunk_count)

    def chunks(self, *, where: Where | None = None) -> Projection:
        """The chunk identities of the matched nodes that pass ``where``."""
        native = self._database._native
        projected: dict[str, Any] = native.project_candidates(self.scope_in(native),
                                                              where=where_filter(where))
        return Projection.from_dict(projected)

    def records(self) -> list[Record]:
        """The records of the matched record nodes, in match order."""
        ids = [node.record_id for node in self.nodes if node.chunk_key is None]
        return [record for record in self._database.records(ids) if record is not None]

    def close(self) -> None:
        """Drops the result; ``projected_chunk_count`` still answers."""
        self._native.close()
        self._materialized = None

    @property
    def closed(self) -> bool:
        """Whether close() was called."""
        return bool(self._native.closed)

    def __len__(self) -> int:
        return len(self._result()["matches"])

    def __iter__(self) -> Iterator[GraphMatch]:
        return iter(self.matches)

    def __enter__(self) -> Selection:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    def __repr__(self) -> str:
        if self.closed:
            return "<Selection (closed)>"
        return f"<Selection of {len(self)} matches>"


class _GraphQueries:
    """Traversals and record lookups, shared by both graph database kinds."""

    _native: Any

    def traverse(self, seeds: Seeds, *steps: Step, limit: int = 1000,
                 max_hops: int | None = None, max_visited: int = MAX_VISITED,
                 max_working_bytes: int = MAX_WORKING_BYTES, timeout: float | None = None,
                 cancellation: CancellationToken | None = None) -> Selection:
        """Walks ``steps`` breadth-first from ``seeds`` (a Node, a list of
        Nodes, or ``equals(...)``). Nodes reached after the last step are the
        matches, at most ``limit`` of them, each with its shortest path.

        ``max_hops`` bounds the path length (by default, what the steps
        allow), ``max_visited`` the states queued and ``max_working_bytes``
        their memory; a query that hits a bound stops and says which in
        ``truncated``. ``timeout`` (seconds) raises GraphTimeoutError;
        ``cancellation.cancel()`` from another thread raises
        GraphCancelledError.
        """
        traversals = [step.to_tuple() for step in steps]
        limits = query_limits(steps, limit, max_hops, max_visited, max_working_bytes)
        controls: dict[str, Any] = {"cancellation": cancellation}
        if timeout is not None:
            if not timeout >= 0:
                raise ValueError("timeout must be a non-negative number of seconds")
            controls["timeout_ms"] = math.ceil(timeout * 1000)
        engine = self._native
        if isinstance(seeds, FieldEquals):
            native = engine.query_equals(seeds.node_type, seeds.field, list(seeds.values),
                                               traversals, limits, **controls)
        else:
            native = engine.query_nodes(node_tuples(seeds), traversals, limits,
                                              **controls)
        return Selection(native, self, engine)

    async def atraverse(self, seeds: Seeds, *steps: Step, limit: int = 1000,
                        max_hops: int | None = None, max_visited: int = MAX_VISITED,
                        max_working_bytes: int = MAX_WORKING_BYTES,
                        timeout: float | None = None,
                        cancellation: CancellationToken | None = None) -> Selection:
        """``traverse`` on a worker thread, for asyncio programs."""
        return await asyncio.to_thread(
            self.traverse, seeds, *steps, limit=limit, max_hops=max_hops,
            max_visited=max_visited, max_working_bytes=max_working_bytes, timeout=timeout,
            cancellation=cancellation)

    def records(self, record_ids: Sequence[str]) -> list[Record | None]:
        """The stored records, by id (None for an id with no record)."""
        stored = json.loads(self._native.records_json(list(record_ids)))
        return [None if value is None else record_from_json(value) for value in stored]

    def chunks(self, chunk_ids: Sequence[int]) -> list[StoredChunk | None]:
        """The stored chunks, by chunk id (None for an unknown id)."""
        stored = json.loads(self._native.chunks_json(list(chunk_ids)))
        return [None if value is None else stored_chunk_from_json(value) for value in stored]

    def save(self, path: PathLike, *, progress: ProgressOption = None) -> GraphFileSizes:
        """Saves a new generation at ``path``: staged, read back, then
        published by renames, so a crash leaves the old or the new one. One
        writer at a time; a second fails at once."""
        return GraphFileSizes(**_one_step(progress, "save", lambda: self._native.save(path)))


class GraphDatabase(_GraphQueries, _Database[Any]):
    """Records as a typed property graph under a schema, queried by
    traversals. Chunks carry no embeddings."""

    _native_class = _native._GraphDatabase
    _closed_message = "graph database has been closed"

    @staticmethod
    def builder(corpus_id: str, schema: GraphSchema | Mapping[str, Any] | str
                ) -> GraphDatabaseBuilder:
        """A builder for a new graph database; see GraphDatabaseBuilder."""
        return GraphDatabaseBuilder(corpus_id, schema)

    @classmethod
    def create(cls, corpus_id: str, schema: GraphSchema | Mapping[str, Any] | str,
               records: Iterable[RecordInput], *, batch_size: int = _DEFAULT_BATCH,
               progress: ProgressOption = None) -> GraphDatabase:
        """Builds a graph database from ``records`` in one call."""
        builder = cls.builder(corpus_id, schema)
        builder.add(records, batch_size=batch_size, progress=progress)
        return builder.build(progress=progress)


class GraphDatabaseBuilder(_Builder):
    """Builds a GraphDatabase. The schema (a GraphSchema, its dict form or
    JSON text) is checked by ``build()``."""

    _embeddings = "forbidden"

    def __init__(self, corpus_id: str, schema: GraphSchema | Mapping[str, Any] | str) -> None:
        self._native = _native._GraphDatabaseBuilder(corpus_id, _schema_json(schema))

    def build(self, *, progress: ProgressOption = None) -> GraphDatabase:
        """The graph database; the builder is consumed."""
        return GraphDatabase(_build(self._native, progress))


class GraphRetrievalDatabase(_Searches, _GraphQueries, _Database[Any]):
    """A graph over records whose chunks carry embeddings: traversals, and
    vector and hybrid searches that a selection can confine to its chunks."""

    _native_class = _native._GraphRetrievalDatabase
    _closed_message = "graph retrieval database has been closed"

    @staticmethod
    def builder(corpus_id: str, schema: GraphSchema | Mapping[str, Any] | str, *,
                metric: str = "cosine", encoding: str | type[Any] | np.dtype[Any] = "int8"
                ) -> GraphRetrievalDatabaseBuilder:
        """A builder for a new database; see GraphRetrievalDatabaseBuilder."""
        return GraphRetrievalDatabaseBuilder(corpus_id, schema, metric=metric, encoding=encoding)

    @classmethod
    def create(cls, corpus_id: str, schema: GraphSchema | Mapping[str, Any] | str,
               records: Iterable[RecordInput], *, metric: str = "cosine",
               encoding: str | type[Any] | np.dtype[Any] = "int8",
               batch_size: int = _DEFAULT_BATCH, progress: ProgressOption = None,
               check_finite: bool = True) -> GraphRetrievalDatabase:
        """Builds a database from ``records`` in one call."""
        builder = cls.builder(corpus_id, schema, metric=metric, encoding=encoding)
        builder.add(records, batch_size=batch_size, progress=progress, check_finite=check_finite)
        return builder.build(progress=progress)

    def _search(self, vector: npt.NDArray[np.float32], limit: int, where: Where | None,
                selection: Selection | None) -> list[dict[str, Any]]:
        scope = None if selection is None else selection.scope_in(self._native)
        hits: list[dict[str, Any]] = self._native.search(vector, limit=limit, where=where,
                                                         selection=scope)
        return hits

    def _search_batch(self, matrix: npt.NDArray[np.float32], limit: int, where: Where | None,
                      selection: Selection | None) -> list[list[dict[str, Any]]]:
        scope = None if selection is None else selection.scope_in(self._native)
        batches: list[list[dict[str, Any]]] = self._native.search_batch(
            matrix, limit=limit, where=where, selection=scope)
        return batches

    def _hybrid(self, text: str, vector: npt.NDArray[np.float32], options: dict[str, Any]
                ) -> list[dict[str, Any]]:
        selection = options.get("selection")
        if selection is not None:
            options["selection"] = selection.scope_in(self._native)
        hits: list[dict[str, Any]] = self._native.hybrid_search(text, vector, **options)
        return hits


class GraphRetrievalDatabaseBuilder(_VectorBuilder):
    """Builds a GraphRetrievalDatabase: every chunk carries an embedding."""

    def __init__(self, corpus_id: str, schema: GraphSchema | Mapping[str, Any] | str, *,
                 metric: str = "cosine",
                 encoding: str | type[Any] | np.dtype[Any] = "int8") -> None:
        self._native = _native._GraphRetrievalDatabaseBuilder(
            corpus_id, _schema_json(schema), metric=metric_name(metric),
            encoding=encoding_name(encoding))

    def build(self, *, progress: ProgressOption = None) -> GraphRetrievalDatabase:
        """The database; the builder is consumed."""
        return GraphRetrievalDatabase(_build(self._native, progress))
