"""Typed results of the public database classes. Each carries the same
fields, in the same order, as the dictionary the engine returns.

Results are plain (mutable) dataclasses, which Python builds several times
faster than frozen ones; only Node is frozen, so that it can be hashed."""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any, Literal

from orrimund_graph.graph_types import TimestampMillis

__all__ = [
    "Candidate",
    "DatabaseStats",
    "GraphFileSizes",
    "GraphMatch",
    "GraphTrace",
    "HybridHit",
    "HybridTrace",
    "IndexFileSizes",
    "Node",
    "PathEdge",
    "Projection",
    "Provenance",
    "SearchHit",
]

Metadata = dict[str, str | int | float | bool | TimestampMillis]
TruncationReason = Literal["MaxHops", "MaxVisited", "MaxResults", "MaxWorkingBytes"]


@dataclass(slots=True)
class SearchHit:
    """A vector search hit. ``score`` is the inner product of the query and
    the stored vector (cosine similarity under the cosine metric)."""

    chunk_id: int
    document_id: str
    text: str
    metadata: Metadata
    score: float
    trace: dict[str, float]

    @classmethod
    def from_dict(cls, hit: Mapping[str, Any]) -> SearchHit:
        """The SearchHit of the engine's hit dictionary."""
        return cls(**hit)


@dataclass(slots=True)
class HybridTrace:
    """How a hybrid score came about: the weight of the vector side, each
    side's 1-based rank and min-max normalised score (None when the chunk was
    not among that side's candidates), and the query terms it matched."""

    alpha: float
    vector_rank: int | None
    keyword_rank: int | None
    normalized_vector_score: float | None
    normalized_keyword_score: float | None
    matched_terms: list[str]


@dataclass(slots=True)
class HybridHit:
    """A hybrid search hit: the fused score and both raw scores."""

    chunk_id: int
    document_id: str
    text: str
    metadata: Metadata
    score: float
    vector_score: float | None
    keyword_score: float | None
    matched_terms: list[str]
    trace: HybridTrace

    @classmethod
    def from_dict(cls, hit: Mapping[str, Any]) -> HybridHit:
        """The HybridHit of the engine's hit dictionary."""
        values = dict(hit)
        values["trace"] = HybridTrace(**hit["trace"])
        return cls(**values)


@dataclass(slots=True)
class IndexFileSizes:
    """Bytes written by a save of a retrieval database, per file."""

    manifest_bytes: int
    vectors_bytes: int
    chunks_bytes: int
    records_bytes: int
    bm25_bytes: int
    tombstones_bytes: int
    total_bytes: int


@dataclass(slots=True)
class GraphFileSizes:
    """Bytes written by a save of a graph database: the corpus snapshot (0
    when the generation holds an index directory instead), the schema and
    the graph."""

    corpus_bytes: int
    schema_bytes: int
    graph_bytes: int


@dataclass(slots=True)
class DatabaseStats:
    """Live and superseded (dead) chunks, and the bytes each holds in memory.
    Dead chunks stay until the database is compacted."""

    records: int
    live_chunks: int
    dead_chunks: int
    live_bytes: int
    dead_bytes: int
    generation: int


@dataclass(slots=True)
class Node:
    """A graph node: a record (``chunk_key`` None) or one chunk of a record.
    Nodes are hashable, so they serve as seeds and as dictionary keys."""

    node_type: str
    record_id: str
    chunk_key: str | None = None

    @classmethod
    def from_dict(cls, node: Mapping[str, Any]) -> Node:
        """The Node of the engine's node dictionary."""
        return cls(node["node_type"], node["record_id"], node["chunk_key"])


@dataclass(slots=True)
class Provenance:
    """Where an edge came from: the schema rule, the record and field that
    hold the reference, and whether it is a derived inverse or a built-in
    chunk ownership edge."""

    schema_rule_index: int
    source_record_id: str
    source_field: list[str] | None
    derived_inverse: bool
    built_in: bool


@dataclass(slots=True)
class PathEdge:
    """One edge of a match's path, in walk order."""

    relationship: str
    source: Node
    target: Node
    occurrence_ordinal: int
    provenance: Provenance

    @classmethod
    def from_dict(cls, edge: Mapping[str, Any]) -> PathEdge:
        """The PathEdge of the engine's edge dictionary."""
        return cls(edge["relationship"], Node.from_dict(edge["source"]),
                   Node.from_dict(edge["target"]), edge["occurrence_ordinal"],
                   Provenance(**edge["provenance"]))


@dataclass(slots=True)
class GraphMatch:
    """A node reached by a traversal, its depth (edges walked) and the
    shortest path that reached it."""

    node: Node
    depth: int
    path: list[PathEdge]

    @classmethod
    def from_dict(cls, match: Mapping[str, Any]) -> GraphMatch:
        """The GraphMatch of the engine's match dictionary."""
        return matches_from_dicts([match])[0]


def matches_from_dicts(matches: list[Mapping[str, Any]]) -> list[GraphMatch]:
    """GraphMatch objects of the engine's match dictionaries. Paths share
    their nodes, so each distinct node becomes one Node object. The engine
    writes every dictionary's keys in field order, which lets values be
    passed by position."""
    nodes: dict[tuple[str, str, str | None], Node] = {}

    def node(value: Mapping[str, Any]) -> Node:
        key = (value["node_type"], value["record_id"], value["chunk_key"])
        found = nodes.get(key)
        if found is None:
            found = nodes[key] = Node(*key)
        return found

    return [GraphMatch(node(match["node"]), match["depth"],
                       [PathEdge(edge["relationship"], node(edge["source"]), node(edge["target"]),
                                 edge["occurrence_ordinal"], Provenance(*edge["provenance"].values()))
                        for edge in match["path"]])
            for match in matches]


@dataclass(slots=True)
class GraphTrace:
    """Counters of one traversal."""

    seed_count: int
    visited_states: int
    traversed_edges: int
    result_count: int
    diagnostics: int
    projected_chunk_count: int


@dataclass(slots=True)
class Candidate:
    """A chunk identity that a selection projects onto."""

    record_id: str
    chunk_key: str


@dataclass(slots=True)
class Projection:
    """The chunks of a selection's matched nodes, after the metadata filter."""

    candidates: list[Candidate]
    source_nodes: int
    projected_chunks_before_filter: int
    projected_chunks_after_filter: int

    @classmethod
    def from_dict(cls, projection: Mapping[str, Any]) -> Projection:
        """The Projection of the engine's projection dictionary."""
        return cls([Candidate(**c) for c in projection["candidates"]],
                   projection["source_nodes"], projection["projected_chunks_before_filter"],
                   projection["projected_chunks_after_filter"])
