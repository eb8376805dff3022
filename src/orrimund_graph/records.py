"""Records and chunks as plain Python values, and their conversion to the
record batch JSON that the engine's builders read.

The engine's batch format tags every value with its type (``{"I64": 2024}``,
``{"String": "en"}``). This module is the one place that writes and reads
those tags, so callers work with ordinary Python values throughout.
"""

from __future__ import annotations

import datetime as _dt
import json
import math
import operator
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field, fields
from typing import Any, Literal, SupportsFloat, SupportsIndex, TypeAlias, Union, cast

import numpy as np
import numpy.typing as npt

from orrimund_graph.graph_types import TimestampMillis

__all__ = [
    "Chunk",
    "FieldValue",
    "MetadataValue",
    "Record",
    "StoredChunk",
]

FieldValue: TypeAlias = Union[
    None, bool, int, float, str, Sequence["FieldValue"], Mapping[str, "FieldValue"]
]
"""A record field value: None, bool, int, float, str, or lists and dicts of them."""

MetadataValue: TypeAlias = Union[str, int, float, bool, TimestampMillis, _dt.datetime]
"""A chunk metadata value. Aware datetimes are stored as TimestampMillis."""

_I64_MIN = -(2**63)
_I64_MAX = 2**63 - 1
# Larger than any float32, so the engine reads it as infinity: the batch JSON
# has no spelling for infinities.
_BEYOND_FLOAT32 = 1e39


@dataclass(slots=True)
class Chunk:
    """One chunk of a record: a piece of its text, named by a key that is
    unique within the record, with an optional embedding and metadata.

    ``embedding`` is anything numpy reads as a 1-D array of numbers; it is
    stored as float32 (then encoded as the database's encoding). Graph-only
    databases take chunks without embeddings. ``metadata`` values are str,
    int, float, bool, TimestampMillis or an aware datetime.
    """

    key: str
    text: str
    embedding: npt.ArrayLike | None = None
    metadata: Mapping[str, MetadataValue] = field(default_factory=dict[str, MetadataValue])


@dataclass(slots=True)
class Record:
    """A record: an id, a record type, typed fields, optional content and its
    chunks.

    ``fields`` holds plain Python values (None, bool, int, float, str, lists
    and dicts with str keys). ``metadata`` is copied onto every chunk of the
    record, where a chunk's own metadata of the same key wins. Graph schemas
    address fields by name, and reference fields hold record ids.
    """

    id: str
    record_type: str
    fields: Mapping[str, FieldValue] = field(default_factory=dict[str, FieldValue])
    content: str | None = None
    metadata: Mapping[str, MetadataValue] = field(default_factory=dict[str, MetadataValue])
    chunks: Sequence[Chunk | Mapping[str, Any]] = field(
        default_factory=list[Chunk | Mapping[str, Any]])


@dataclass(frozen=True, slots=True)
class StoredChunk:
    """A chunk as the database holds it. Deleted chunks are superseded
    versions that remain until compaction."""

    chunk_id: int
    document_id: str
    text: str
    metadata: dict[str, str | int | float | bool | TimestampMillis]
    deleted: bool
    version: int


RecordInput: TypeAlias = Union[Record, Mapping[str, Any]]
EmbeddingRule: TypeAlias = Literal["required", "forbidden"]

_RECORD_KEYS = tuple(f.name for f in fields(Record))
_CHUNK_KEYS = tuple(f.name for f in fields(Chunk))


def _from_mapping(kind: str, cls: Any, keys: tuple[str, ...], value: Mapping[str, Any],
                  owner: str) -> Any:
    unknown = [key for key in value if key not in keys]
    if unknown:
        raise ValueError(
            f"{owner}unknown {kind} key {unknown[0]!r}; expected some of {', '.join(keys)}"
        )
    try:
        return cls(**value)
    except TypeError:
        missing = [f.name for f in fields(cls) if f.name not in value]
        raise ValueError(f"{owner}{kind} is missing the key {missing[0]!r}") from None


def as_record(value: RecordInput) -> Record:
    """The Record that a Record or a record dict stands for. Unknown keys are
    refused: a misspelt key would otherwise be dropped without a word."""
    if isinstance(value, Record):
        return value
    if not isinstance(value, Mapping):
        raise TypeError(f"records must be Record objects or dicts, got {type(value).__name__}")
    owner = f"record {value['id']!r}: " if isinstance(value.get("id"), str) else ""
    record: Record = _from_mapping("record", Record, _RECORD_KEYS, value, owner)
    return record


def as_chunk(value: Chunk | Mapping[str, Any], record_id: str) -> Chunk:
    if isinstance(value, Chunk):
        return value
    if not isinstance(value, Mapping):
        raise TypeError(
            f"record {record_id!r}: chunks must be Chunk objects or dicts, "
            f"got {type(value).__name__}"
        )
    chunk: Chunk = _from_mapping("chunk", Chunk, _CHUNK_KEYS, value, f"record {record_id!r}: ")
    return chunk


def field_value_json(value: Any, path: str) -> Any:
    """The tagged JSON form of one record field value."""
    if value is None:
        return "Null"
    if isinstance(value, (bool, np.bool_)):
        return {"Bool": bool(cast(object, value))}
    if isinstance(value, (int, np.integer)):
        number = operator.index(cast(SupportsIndex, value))
        if not _I64_MIN <= number <= _I64_MAX:
            raise OverflowError(f"field {path!r}: {number} does not fit in a signed 64-bit integer")
        return {"I64": number}
    if isinstance(value, (float, np.floating)):
        real = float(cast(SupportsFloat, value))
        if not math.isfinite(real):
            raise ValueError(f"field {path!r}: {real} is not finite; records hold finite numbers")
        return {"F64": real}
    if isinstance(value, str):
        return {"String": value}
    if isinstance(value, Mapping):
        entries: dict[str, Any] = {}
        for key, item in cast(Mapping[object, object], value).items():
            if not isinstance(key, str):
                raise TypeError(f"field {path!r}: map keys must be str, got {type(key).__name__}")
            entries[key] = field_value_json(item, f"{path}.{key}")
        return {"Map": entries}
    if isinstance(value, (list, tuple)):
        items = cast(Sequence[object], value)
        return {"List": [field_value_json(item, f"{path}[{i}]") for i, item in enumerate(items)]}
    raise TypeError(
        f"field {path!r}: {type(value).__name__} is not a record value; "
        "use None, bool, int, float, str, list or dict"
    )


def field_value_from_json(value: Any) -> Any:
    """The Python value of one tagged record field value."""
    if value == "Null":
        return None
    ((tag, inner),) = value.items()
    if tag == "List":
        return [field_value_from_json(item) for item in inner]
    if tag == "Map":
        return {key: field_value_from_json(item) for key, item in inner.items()}
    if tag == "Null":
        return None
    return inner


def metadata_value_json(value: Any, key: str, owner: str) -> dict[str, Any]:
    """The tagged JSON form of one metadata value."""
    if isinstance(value, bool):
        return {"Boolean": value}
    if isinstance(value, str):
        return {"String": value}
    if isinstance(value, TimestampMillis):
        return {"TimestampMillis": value.millis}
    if isinstance(value, _dt.datetime):
        try:
            return {"TimestampMillis": TimestampMillis.from_datetime(value).millis}
        except ValueError as error:  # a naive datetime
            raise ValueError(f"{owner}metadata {key!r}: {error}") from None
    if isinstance(value, int):
        if not _I64_MIN <= value <= _I64_MAX:
            raise OverflowError(
                f"{owner}metadata {key!r}: {value} does not fit in a signed 64-bit integer"
            )
        return {"Integer": value}
    if isinstance(value, float):
        if not math.isfinite(value):
            raise ValueError(f"{owner}metadata {key!r}: {value} is not finite")
        return {"Float": value}
    raise TypeError(
        f"{owner}metadata {key!r}: {type(value).__name__} is not a metadata value; "
        "use str, int, float, bool, TimestampMillis or an aware datetime"
    )


def metadata_json(metadata: Mapping[str, Any], owner: str) -> dict[str, Any]:
    if not isinstance(metadata, Mapping):
        raise TypeError(f"{owner}metadata must be a dict, got {type(metadata).__name__}")
    converted: dict[str, Any] = {}
    for key, value in cast(Mapping[object, object], metadata).items():
        if not isinstance(key, str):
            raise TypeError(f"{owner}metadata keys must be str, got {type(key).__name__}")
        converted[key] = metadata_value_json(value, key, owner)
    return converted


def metadata_from_json(metadata: Mapping[str, Any]) -> dict[str, Any]:
    converted: dict[str, Any] = {}
    for key, tagged in metadata.items():
        ((tag, value),) = tagged.items()
        converted[key] = TimestampMillis(value) if tag == "TimestampMillis" else value
    return converted


def where_filter(where: Any) -> Any:
    """A ``where`` filter with aware datetimes written as TimestampMillis,
    as metadata stores them; everything else goes to the engine as given."""
    if isinstance(where, _dt.datetime):
        try:
            return TimestampMillis.from_datetime(where)
        except ValueError as error:  # a naive datetime
            raise ValueError(f"where: {error}") from None
    if isinstance(where, Mapping):
        return {key: where_filter(value)
                for key, value in cast(Mapping[object, object], where).items()}
    if isinstance(where, list):
        return [where_filter(value) for value in cast(list[object], where)]
    return where


def embedding_vector(value: npt.ArrayLike, what: str, check_finite: bool,
                     copy: bool = False) -> npt.NDArray[np.float32]:
    """``value`` as a 1-D float32 array (a copy of it with ``copy``). NaN is
    always refused; infinities (numbers too large for float32 included)
    unless ``check_finite`` is False."""
    try:
        with np.errstate(over="ignore"):  # too large for float32: refused below as infinite
            vector = (np.array(value, dtype=np.float32, order="C") if copy
                      else np.ascontiguousarray(value, dtype=np.float32))
    except (TypeError, ValueError) as error:
        raise TypeError(f"{what} must be a 1-D array of numbers: {error}") from None
    if vector.ndim != 1:
        raise ValueError(f"{what} must be 1-D, got shape {vector.shape}")
    finite = np.isfinite(vector)
    if not finite.all():
        # A NaN makes every score it touches NaN, which no ranking can order.
        refused = np.flatnonzero(~finite if check_finite else np.isnan(vector))
        if not refused.size:
            return vector
        position = int(refused[0])
        entry = float(vector[position])
        if math.isnan(entry):
            raise ValueError(
                f"{what} has NaN at position {position}; it would give meaningless "
                "scores, ranked first or last depending on the metric and encoding"
            )
        raise ValueError(
            f"{what} has the infinite value {entry} at position {position}; it would "
            "give meaningless scores, ranked first or last depending on the metric and "
            "encoding (pass check_finite=False to store it anyway)"
        )
    return vector


def _embedding_json(vector: npt.NDArray[np.float32]) -> list[float]:
    """A vector (without NaN, which embedding_vector refuses) as JSON numbers."""
    numbers: list[float] = vector.tolist()
    if np.isfinite(vector).all():
        return numbers
    return [n if math.isfinite(n) else math.copysign(_BEYOND_FLOAT32, n) for n in numbers]


def record_batch(record: RecordInput, embeddings: EmbeddingRule, check_finite: bool
                 ) -> tuple[dict[str, Any], list[npt.NDArray[np.float32]]]:
    """One record as the tagged batch object the builders read, and its
    chunks' embeddings as float32 vectors in chunk order.

    ``embeddings`` says whether every chunk must carry an embedding (vector
    databases) or none may (graph-only databases). The batch's chunks leave
    the embeddings out: builders take them as the rows of one array
    (``add(text, embeddings=rows)``), or ``with_embedding_lists`` writes them
    into the batch."""
    record = as_record(record)
    if not isinstance(record.id, str) or not isinstance(record.record_type, str):
        raise TypeError("record id and record_type must be str")
    owner = f"record {record.id!r}: "
    if not isinstance(record.fields, Mapping):
        raise TypeError(f"{owner}fields must be a dict, got {type(record.fields).__name__}")
    tagged_fields = {}
    for name, value in record.fields.items():
        if not isinstance(name, str):
            raise TypeError(f"{owner}field names must be str, got {type(name).__name__}")
        tagged_fields[name] = field_value_json(value, name)
    if record.content is not None and not isinstance(record.content, str):
        raise TypeError(f"{owner}content must be str or None")
    batch: dict[str, Any] = {
        "record": {"id": record.id, "record_type": record.record_type,
                   "fields": tagged_fields, "content": record.content},
        "projected_metadata": metadata_json(record.metadata, owner),
        "chunks": [],
    }
    vectors: list[npt.NDArray[np.float32]] = []
    if isinstance(record.chunks, (str, bytes)) or not isinstance(record.chunks, Iterable):
        raise TypeError(f"{owner}chunks must be a list")
    for item in record.chunks:
        chunk = as_chunk(item, record.id)
        what = f"record {record.id!r} chunk {chunk.key!r}"
        if not isinstance(chunk.key, str) or not isinstance(chunk.text, str):
            raise TypeError(f"{what}: key and text must be str")
        tagged: dict[str, Any] = {"key": chunk.key, "text": chunk.text}
        if chunk.embedding is None:
            if embeddings == "required":
                raise ValueError(f"{what} has no embedding")
        elif embeddings == "forbidden":
            raise ValueError(f"{what} has an embedding, which a graph-only database does not take")
        else:
            # A copy: the caller may refill one buffer for every record it
            # yields, while this one waits for the rest of its batch.
            vectors.append(embedding_vector(chunk.embedding, f"{what} embedding", check_finite,
                                            copy=True))
        tagged["metadata"] = metadata_json(chunk.metadata, f"{what}: ")
        batch["chunks"].append(tagged)
    return batch, vectors


def with_embedding_lists(batch: dict[str, Any], vectors: Sequence[npt.NDArray[np.float32]]
                         ) -> dict[str, Any]:
    """``batch`` with each chunk's vector written in as its "embedding"
    list, for a builder that reads them from the JSON."""
    for chunk, vector in zip(batch["chunks"], vectors):
        chunk["embedding"] = _embedding_json(vector)
    return batch


def batches_json(batches: Sequence[dict[str, Any]]) -> str:
    """The JSON text of converted records for a builder's ``add``."""
    return json.dumps(batches, ensure_ascii=False, allow_nan=False, separators=(",", ":"))


def record_from_json(value: Mapping[str, Any]) -> Record:
    """A Record from the engine's record JSON."""
    return Record(
        id=value["id"],
        record_type=value["record_type"],
        fields={name: field_value_from_json(v) for name, v in value["fields"].items()},
        content=value.get("content"),
    )


def stored_chunk_from_json(value: Mapping[str, Any]) -> StoredChunk:
    return StoredChunk(
        chunk_id=value["chunk_id"], document_id=value["document_id"], text=value["text"],
        metadata=metadata_from_json(value["metadata"]), deleted=value["deleted"],
        version=value["version"],
    )
