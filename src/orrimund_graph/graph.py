"""Graph schemas and traversals written as Python.

A schema says which record types become which node types, which fields are
indexed for equality lookups, and which reference fields become edges::

    schema = GraphSchema(
        nodes=[NodeMapping("paper", "Paper", queryable_fields=["topic"])],
        relationships=[Relationship("cites", "Paper", "Paper", field="cites")],
        chunk_nodes=ChunkNodes("Chunk", owns="has_chunk"),
    )

A traversal starts at seeds and walks steps in order::

    db.traverse(Node("Paper", "p1"), outgoing("cites", hops=(1, 2)),
                outgoing("authored_by"))
"""

from __future__ import annotations

import json
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, Literal, TypeAlias

from orrimund_graph.results import Node

__all__ = [
    "ChunkNodes",
    "FieldEquals",
    "GraphSchema",
    "NodeMapping",
    "Relationship",
    "Step",
    "equals",
    "incoming",
    "outgoing",
]

Cardinality = Literal["One", "OptionalOne", "Many"]
MissingTarget = Literal["Error", "OmitEdge"]
DuplicateReferences = Literal["Error", "Deduplicate"]
FieldPath: TypeAlias = str | Sequence[str]
"""A field name, or a path of names into nested dict fields."""

# Engine caps on a query's limits.
MAX_STEP_HOPS = 64
MAX_VISITED = 1_000_000
MAX_RESULTS = 100_000
MAX_WORKING_BYTES = 512 * 1024 * 1024


def field_path(path: FieldPath) -> list[str]:
    if isinstance(path, str):
        return [path]
    segments = list(path)
    if not all(isinstance(segment, str) for segment in segments):
        raise TypeError("a field path is a str or a sequence of str")
    return segments


@dataclass(frozen=True, slots=True)
class NodeMapping:
    """Records of ``record_type`` become nodes of ``node_type``; the
    ``queryable_fields`` are indexed for equality lookups."""

    record_type: str
    node_type: str
    queryable_fields: Sequence[FieldPath] = ()

    def to_dict(self) -> dict[str, Any]:
        """The schema JSON object of this mapping."""
        return {"record_type": self.record_type, "node_type": self.node_type,
                "queryable_fields": [field_path(f) for f in self.queryable_fields]}


@dataclass(frozen=True, slots=True)
class Relationship:
    """Edges named ``name`` from each ``source`` node to the records that its
    ``field`` references by id.

    ``cardinality`` is the shape of the field: "One" (a str), "OptionalOne"
    (a str or None) or "Many" (a list of str). ``missing_target`` "OmitEdge"
    skips references to absent records instead of failing the build;
    ``duplicate_references`` "Deduplicate" drops repeats. ``inverse`` names
    derived edges in the opposite direction.
    """

    name: str
    source: str
    target: str
    field: FieldPath
    cardinality: Cardinality = "Many"
    missing_target: MissingTarget = "Error"
    duplicate_references: DuplicateReferences = "Error"
    allow_self_edge: bool = False
    inverse: str | None = None

    def to_dict(self) -> dict[str, Any]:
        """The schema JSON object of this relationship."""
        return {"relationship_type": self.name, "source_node_type": self.source,
                "target_node_type": self.target, "source_field": field_path(self.field),
                "cardinality": self.cardinality, "missing_target": self.missing_target,
                "duplicate_references": self.duplicate_references,
                "allow_self_edge": self.allow_self_edge,
                "inverse_relationship": self.inverse}


@dataclass(frozen=True, slots=True)
class ChunkNodes:
    """Makes every live chunk a node of ``node_type``, joined to its record
    by built-in ``owns`` edges (and ``inverse`` edges back, if named)."""

    node_type: str
    owns: str
    inverse: str | None = None

    def to_dict(self) -> dict[str, Any]:
        """The schema JSON object of the chunk nodes."""
        return {"node_type": self.node_type, "owns_relationship": self.owns,
                "inverse_relationship": self.inverse}


@dataclass(frozen=True, slots=True)
class GraphSchema:
    """A graph schema. ``to_json()`` gives the JSON text the engine reads;
    the engine validates it when the graph is built."""

    nodes: Sequence[NodeMapping]
    relationships: Sequence[Relationship] = ()
    chunk_nodes: ChunkNodes | None = None
    version: int = 1

    def to_dict(self) -> dict[str, Any]:
        """The schema as the JSON object the engine reads."""
        return {"version": self.version,
                "record_nodes": [node.to_dict() for node in self.nodes],
                "relationships": [rule.to_dict() for rule in self.relationships],
                "chunk_nodes": None if self.chunk_nodes is None else self.chunk_nodes.to_dict()}

    def to_json(self) -> str:
        """The schema as JSON text."""
        return json.dumps(self.to_dict(), ensure_ascii=False)


@dataclass(frozen=True, slots=True)
class Step:
    """One traversal step: follow ``relationship`` edges in ``direction``
    between ``min_hops`` and ``max_hops`` times (0 to 64)."""

    relationship: str
    direction: Literal["outgoing", "incoming"]
    min_hops: int
    max_hops: int

    def to_tuple(self) -> tuple[str, str, int, int]:
        """The step as the engine's (relationship, direction, min, max) tuple."""
        return (self.relationship, self.direction, self.min_hops, self.max_hops)


def _hop_range(hops: int | tuple[int, int]) -> tuple[int, int]:
    if isinstance(hops, bool):
        raise TypeError("hops must be an int or a (min, max) pair")
    if isinstance(hops, int):
        low, high = hops, hops
    else:
        low, high = hops
    if not 0 <= low <= high <= MAX_STEP_HOPS:
        raise ValueError(
            f"hops must satisfy 0 <= min <= max <= {MAX_STEP_HOPS}; received {hops!r}"
        )
    return low, high


def outgoing(relationship: str, *, hops: int | tuple[int, int] = 1) -> Step:
    """Follow ``relationship`` edges from source to target. ``hops`` is an
    exact count, or an inclusive ``(min, max)`` range: ``hops=(1, 2)`` reaches
    nodes one or two edges away."""
    low, high = _hop_range(hops)
    return Step(relationship, "outgoing", low, high)


def incoming(relationship: str, *, hops: int | tuple[int, int] = 1) -> Step:
    """Follow ``relationship`` edges backwards, from target to source: from a
    paper over incoming ``cites`` reaches the papers that cite it."""
    low, high = _hop_range(hops)
    return Step(relationship, "incoming", low, high)


@dataclass(frozen=True, slots=True)
class FieldEquals:
    """Seeds: every node of ``node_type`` whose queryable ``field`` equals one
    of ``values``. True and 1 are different values."""

    node_type: str
    field: list[str]
    values: tuple[str | int | bool, ...]


def equals(node_type: str, field: FieldPath, *values: str | int | bool) -> FieldEquals:
    """Seeds from an equality lookup on a queryable field, e.g.
    ``equals("Paper", "topic", "nature")``."""
    return FieldEquals(node_type, field_path(field), values)


Seeds: TypeAlias = Node | FieldEquals | Sequence[Node]


def node_tuples(seeds: Node | Sequence[Node]) -> list[tuple[str, str, str | None]]:
    nodes = [seeds] if isinstance(seeds, Node) else list(seeds)
    for node in nodes:
        if not isinstance(node, Node):
            raise TypeError(f"seeds must be Node objects, got {type(node).__name__}")
    return [(node.node_type, node.record_id, node.chunk_key) for node in nodes]


def query_limits(steps: Sequence[Step], limit: int, max_hops: int | None, max_visited: int,
                 max_working_bytes: int) -> tuple[int, int, int, int]:
    """The engine's (max_hops, max_visited, max_results, max_working_bytes);
    by default a path may be as long as the steps allow."""
    if max_hops is None:
        max_hops = min(sum(step.max_hops for step in steps), MAX_STEP_HOPS)
    return (max_hops, max_visited, limit, max_working_bytes)

