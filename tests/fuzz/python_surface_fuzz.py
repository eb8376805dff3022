"""The Python surface under atheris: Index, the record database builders and
databases, and the graph databases, called with arguments made from the
fuzzer's bytes. `where` dictionaries (nested, with every operator and odd
keys and values), metadata values of every type and of none, embeddings of
odd types, element types and shapes, record batch JSON (well-formed and
damaged), and graph query tuples.

Only the documented exceptions may escape a call: the module's own
(OrrimundError and its subclasses), TypeError, ValueError (UnicodeError
included), KeyError and OverflowError, and the exceptions that the caller's
own objects raise (here CallerError, from __float__). Anything else, and any crash of the
process, is a finding.

    .venv/bin/python tests/fuzz/python_surface_fuzz.py -max_total_time=60
"""

from __future__ import annotations

import array
import json
import math
import sys
from collections.abc import Callable
from typing import Any

import atheris
import numpy as np

with atheris.instrument_imports():
    import orrimund_graph
    from orrimund_graph import _native
    from orrimund_graph.graph_types import TimestampMillis



class CallerError(Exception):
    """Raised by the harness's own objects; it must reach the caller as it is."""


ALLOWED = (orrimund_graph.OrrimundError, TypeError, ValueError, KeyError, OverflowError,
           CallerError)

FIELDS = ["lang", "year", "score", "flag", "", "$and", "$or", "$eq", "lang\u00e9"]
OPERATORS = ["$eq", "$ne", "$in", "$gte", "$lte", "$exists", "$and", "$or", "$gt", "eq", 1]


class FloatRaises:
    def __float__(self) -> float:
        raise CallerError("no float")


class FloatShrinks:
    """A float that empties the list it is read from."""

    def __init__(self, owner: list[Any]) -> None:
        self.owner = owner

    def __float__(self) -> float:
        self.owner.clear()
        return 1.0


class OddTimestamp:
    def __init__(self, value: Any) -> None:
        self.__orrimund_timestamp_millis__ = value


class Values:
    """Python values made from the fuzzer's bytes."""

    def __init__(self, data: bytes) -> None:
        self.fdp = atheris.FuzzedDataProvider(data)

    def pick(self, options: list[Any]) -> Any:
        return options[self.fdp.ConsumeIntInRange(0, len(options) - 1)]

    def rarely(self) -> bool:
        """True for about one call in eight: odd arguments, but mostly
        arguments that get past the checks to the engine."""
        return self.fdp.ConsumeIntInRange(0, 7) == 0

    def int(self) -> int:
        if not self.rarely():
            return self.fdp.ConsumeIntInRange(-3, 2030)
        return self.pick(
            [0, 1, -1, 2, 3, 10, 2**31, 2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 2**64, 10**30]
            + [self.fdp.ConsumeIntInRange(-5, 50)]
        )

    def float(self) -> float:
        if not self.rarely():
            return self.fdp.ConsumeIntInRange(-8, 8) / 4
        return self.pick(
            [0.0, -0.0, 0.5, 1.0, -1.0, math.nan, math.inf, -math.inf, 1e308, 5e-324, 2020.0]
            + [self.fdp.ConsumeFloat()]
        )

    def text(self) -> str:
        if not self.rarely():
            return self.pick(["stone", "river", "en", "de", "stone river 1", "p1"])
        return self.pick(
            ["", "en", "de", "stone", "river bridge", "\ud800", "a\x00b", "\u00e9\u4e2d", "x" * 600]
            + [self.fdp.ConsumeUnicode(12)]
        )

    def metadata_value(self, depth: int = 0) -> Any:
        kind = self.fdp.ConsumeIntInRange(0, 13 if self.rarely() else 4)
        if kind == 0:
            return self.text()
        if kind == 1:
            return self.int()
        if kind == 2:
            return self.float()
        if kind == 3:
            return self.fdp.ConsumeBool()
        if kind == 4:
            return TimestampMillis(self.fdp.ConsumeIntInRange(-(2**40), 2**40))
        if kind == 5:
            return OddTimestamp(self.pick([1, -1, 2**64, "1", None, 1.5, True]))
        if kind == 6:
            return None
        if kind == 7:
            return self.pick([b"bytes", bytearray(b"x"), 1j, object(), FloatRaises()])
        if kind == 8 and depth < 3:
            return [self.metadata_value(depth + 1) for _ in range(self.fdp.ConsumeIntInRange(0, 3))]
        if kind == 9:
            return np.float32(self.float())
        if kind == 10:
            return np.int64(self.fdp.ConsumeIntInRange(-5, 5))
        if kind == 11:
            return self.pick([True, False, 1, 0, 1.0])
        return self.pick(["en", 2020, 0.5, True])

    def metadata(self) -> Any:
        if self.rarely():
            return self.pick([None, [], "lang", 1])
        return {
            self.pick(FIELDS + [1, None, ("t",)] if self.rarely() else FIELDS[:4]): self.metadata_value()
            for _ in range(self.fdp.ConsumeIntInRange(0, 4))
        }

    def condition(self, depth: int) -> Any:
        if self.fdp.ConsumeBool():
            return self.metadata_value()
        condition: dict[Any, Any] = {}
        for _ in range(self.fdp.ConsumeIntInRange(0, 3)):
            op = self.pick(OPERATORS if self.rarely() else OPERATORS[:6])
            if op == "$in":
                value: Any = self.pick(
                    [[self.metadata_value() for _ in range(self.fdp.ConsumeIntInRange(0, 3))], "x"]
                )
            elif op == "$exists":
                value = self.pick([True, False, 1, None])
            elif op in ("$and", "$or"):
                value = self.where_list(depth + 1)
            else:
                value = self.metadata_value()
            condition[op] = value
        return condition

    def where_list(self, depth: int) -> Any:
        if self.fdp.ConsumeIntInRange(0, 7) == 0:
            return self.pick([{}, "x", None, ({"lang": "en"},)])
        return [self.where(depth) for _ in range(self.fdp.ConsumeIntInRange(0, 3))]

    def where(self, depth: int = 0) -> Any:
        if depth == 0 and self.fdp.ConsumeIntInRange(0, 3) == 0:
            return None
        if self.fdp.ConsumeIntInRange(0, 15) == 0:
            return self.pick([None, [], "lang", 1, {1: "x"}])
        if depth > 70:
            return {"lang": "en"}
        where: dict[Any, Any] = {}
        for _ in range(self.fdp.ConsumeIntInRange(0, 3)):
            key = self.pick(FIELDS + ["$and", "$or"] if self.rarely() else FIELDS[:4])
            if key in ("$and", "$or"):
                # Runs of single-element lists reach the nesting limit.
                if self.rarely():
                    nested: Any = {"lang": "en"}
                    for _ in range(self.fdp.ConsumeIntInRange(60, 70)):
                        nested = {key: [nested]}
                    where[key] = [nested]
                else:
                    where[key] = self.where_list(depth + 1)
            else:
                where[key] = self.condition(depth)
        if self.fdp.ConsumeIntInRange(0, 30) == 0:
            where["self"] = where  # a dictionary holding itself
        return where

    def embedding(self, dimension: int) -> Any:
        if not self.rarely():
            return [self.float() for _ in range(dimension)]
        kind = self.fdp.ConsumeIntInRange(0, 14)
        size = self.pick([dimension, dimension, dimension, 0, 1, dimension + 1, 3])
        values = [self.float() if self.fdp.ConsumeBool() else 0.25 * i for i in range(size)]
        if kind == 0:
            return values
        if kind == 1:
            return tuple(values)
        if kind == 2:
            dtype = self.pick(
                [np.float32, np.float64, np.float16, np.int8, np.int64, np.uint16, np.bool_,
                 np.complex64, object, ">f4", "<f8", ">i2"]
            )
            with np.errstate(all="ignore"):
                return np.array(values, dtype=dtype)
        if kind == 3:
            return np.ones((2, max(size // 2, 1)), dtype=np.float32)  # two-dimensional
        if kind == 4:
            return np.arange(2 * size, dtype=np.float32)[::2]  # not contiguous
        if kind == 5:
            return np.float32(1.0)  # zero-dimensional
        if kind == 6:
            return array.array("f", [v if math.isfinite(v) else 0.0 for v in values])
        if kind == 7:
            return memoryview(np.zeros(size, dtype=np.float64))
        if kind == 8:
            return memoryview(bytes(size * 4)).cast("B")
        if kind == 9:
            return self.pick(["1,2,3,4", b"\x00" * 16, None, 4, {1: 2}, [[1.0] * size]])
        if kind == 10:
            return [FloatRaises()] * size
        if kind == 11:
            owner: list[Any] = [1.0] * size
            owner.append(FloatShrinks(owner))
            return owner
        if kind == 12:
            return [self.metadata_value() for _ in range(size)]
        if kind == 13:
            return np.zeros(size, dtype=np.float32).view(np.uint8)
        return np.array(values, dtype=np.float32)

    def limit(self) -> Any:
        if not self.rarely():
            return self.fdp.ConsumeIntInRange(0, 12)
        return self.pick([10, 0, 1, -1, 2**63, 2**64, 1.5, None, "3", True])

    def record_json(self, with_embeddings: bool = True, single: bool = False) -> Any:
        kind = self.fdp.ConsumeIntInRange(0, 5) if self.rarely() else 3
        if kind == 0:
            return self.fdp.ConsumeUnicode(self.fdp.ConsumeIntInRange(0, 300))
        record_id = self.pick(["p0", "p1", "p2", "", "x" * 600, "\u00e9", "p0"] if self.rarely()
                              else ["p0", "p1", "p2", "p4"])
        fields: dict[str, Any] = {
            self.pick(["year", "cites", "title", "bad name", "x" * 70] if self.rarely()
                      else ["year", "cites", "title"]): self.record_value(0)
            for _ in range(self.fdp.ConsumeIntInRange(0, 3))
        }
        record: dict[str, Any] = {
            "id": record_id,
            "record_type": self.pick(["paper", "Note", "not valid", ""]) if self.rarely() else "paper",
            "fields": fields,
        }
        if self.fdp.ConsumeBool():
            record["content"] = self.text()
        chunks = []
        for _ in range(self.fdp.ConsumeIntInRange(0, 3)):
            chunk: dict[str, Any] = {"key": self.pick(["k", "k", "", "j"]), "text": self.text()}
            if with_embeddings != self.rarely():
                size = self.pick([2, 0, 3]) if self.rarely() else 2
                chunk["embedding"] = [
                    self.pick([1.0, 0.5, -1.0, 1e39, 0]) for _ in range(size)
                ]
            if self.fdp.ConsumeBool():
                chunk["metadata"] = {"lang": self.pick([{"String": "en"}, {"Integer": 1.5},
                                                        {"Float": 1}, {"Bogus": 1}, "en"])
                                     if self.rarely() else {"String": "en"}}
            chunks.append(chunk)
        batch: dict[str, Any] = {"record": record, "chunks": chunks}
        if self.fdp.ConsumeBool():
            batch["projected_metadata"] = {"year": {"Integer": self.int()}}
        text = json.dumps([batch] * (1 if single and not self.rarely() else
                                     self.fdp.ConsumeIntInRange(1, 3)))
        if kind == 1 and text:
            cut = self.fdp.ConsumeIntInRange(0, len(text))
            return text[:cut] + self.fdp.ConsumeUnicode(4) + text[cut + 1 :]
        if kind == 2:
            return self.pick([None, b"[]", 1, ["x"]])
        return text

    def record_value(self, depth: int) -> Any:
        options: list[Any] = [
            "Null", {"Bool": True}, {"I64": self.int()}, {"F64": self.float()},
            {"String": self.text()}, {"String": "p1"},
        ]
        if self.rarely():
            options += [{"Bogus": 1}, 3, {"F64": math.nan}, {"I64": 2**64}]
        if depth < 3:
            options.append({"List": [{"String": "p1"}, {"String": "p2"}]})
            options.append({"Map": {"a": self.record_value(depth + 1)}})
            options.append({"List": [self.record_value(depth + 1)]})
        return self.pick(options)

    def node(self) -> Any:
        if self.rarely():
            return self.pick([("Paper",), ["Paper", "p0", None], "Paper", None, ("Paper", 1, None)])
        if self.rarely():
            return (
                self.pick(["Paper", "Chunk", "Nope", ""]),
                self.pick(["p0", "p1", "p3", "", "\ud800"]),
                self.pick([None, None, "k", "p0", 1]),
            )
        if self.fdp.ConsumeBool():
            return ("Paper", self.pick(["p0", "p1", "p2", "p3"]), None)
        return ("Chunk", self.pick(["p0", "p1", "p2", "p3"]), "k")

    def traversal(self) -> Any:
        if self.rarely():
            return self.pick([("cites",), ("cites", "outgoing", 1), None, "cites"])
        return (
            self.pick(["cites", "has_chunk", "chunk_of", "nope"]),
            self.pick(["outgoing", "incoming", "OUTGOING", "both", 1] if self.rarely()
                      else ["outgoing", "incoming"]),
            self.pick([0, 1, 2, -1, 2**64] if self.rarely() else [0, 1]),
            self.pick([0, 1, 3, 16, 10**6, -1, 2**64] if self.rarely() else [1, 2, 3]),
        )

    def limits(self) -> Any:
        if self.rarely():
            return self.pick([(1, 2, 3), None, [16, 100, 100, 1 << 20], "x"])
        if self.rarely():
            return tuple(self.pick([0, 1, 16, 100, 1 << 20, 10**9, -1, 2**64]) for _ in range(4))
        return (16, self.pick([2, 100, 1000]), self.pick([1, 100]), self.pick([200, 1 << 20]))


SCHEMA = json.dumps({
    "version": 1,
    "record_nodes": [{"record_type": "paper", "node_type": "Paper", "queryable_fields": [["year"]]}],
    "relationships": [{
        "relationship_type": "cites", "source_node_type": "Paper", "target_node_type": "Paper",
        "source_field": ["cites"], "cardinality": "Many", "missing_target": "OmitEdge",
        "duplicate_references": "Deduplicate", "allow_self_edge": True,
        "inverse_relationship": None,
    }],
    "chunk_nodes": {"node_type": "Chunk", "owns_relationship": "has_chunk",
                    "inverse_relationship": "chunk_of"},
})


def papers_json(embeddings: bool) -> str:
    batches = []
    for i in range(4):
        chunk: dict[str, Any] = {"key": "k", "text": f"stone river {i}",
                                 "metadata": {"lang": {"String": "en" if i % 2 else "de"}}}
        if embeddings:
            chunk["embedding"] = [float(i + 1), 1.0]
        batches.append({
            "record": {"id": f"p{i}", "record_type": "paper",
                       "fields": {"year": {"I64": 2020 + i},
                                  "cites": {"List": [{"String": f"p{(i + 1) % 4}"}]}}},
            "projected_metadata": {"year": {"Integer": 2020 + i}},
            "chunks": [chunk],
        })
    return json.dumps(batches)


def make_index() -> _native.Index:
    index = _native.Index(2, "cosine", "f32")
    index.add([
        {"id": f"d{i}", "chunks": [{"text": f"stone river {i}", "embedding": [float(i + 1), 1.0],
                                    "metadata": {"lang": "en" if i % 2 else "de", "year": 2020 + i,
                                                 "score": 0.5 * i, "flag": i % 2 == 0}}]}
        for i in range(6)
    ])
    return index


INDEX = make_index()
_builder = _native._RetrievalDatabaseBuilder("c", "cosine", "i8")
_builder.add(papers_json(True))
RETRIEVAL = _builder.build()
_graph_builder = _native._GraphDatabaseBuilder("c", SCHEMA)
_graph_builder.add(papers_json(False))
GRAPH = _graph_builder.build()
_graph_retrieval_builder = _native._GraphRetrievalDatabaseBuilder("c", SCHEMA, "dot_product", "f16")
_graph_retrieval_builder.add(papers_json(True))
GRAPH_RETRIEVAL = _graph_retrieval_builder.build()


def index_search(v: Values) -> None:
    INDEX.search(v.embedding(2), limit=v.limit(), where=v.where())


def index_keyword_search(v: Values) -> None:
    INDEX.keyword_search(v.text(), limit=v.limit(), where=v.where())


def index_hybrid_search(v: Values) -> None:
    INDEX.hybrid_search(
        v.text(), v.embedding(2), limit=v.limit(), where=v.where(),
        vector_candidates=v.pick([None, 0, 1, 50, -1, 2**64]),
        keyword_candidates=v.pick([None, 0, 1, 50, -1, 2**64]),
        alpha=v.pick([0.6, 0.0, 1.0, -0.1, 1.5, math.nan, math.inf, "0.5"]),
    )


def index_add(v: Values) -> None:
    if v.rarely():
        index = _native.Index(v.pick([2, 1, 0, -1, 2**64]), v.pick(["cosine", "dot_product", "l2"]),
                              v.pick(["f32", "f16", "bf16", "i8", "binary", "x"]))
    else:
        index = _native.Index(2, v.pick(["cosine", "dot_product"]), v.pick(["f32", "f16", "bf16", "i8"]))
    documents = []
    for _ in range(v.fdp.ConsumeIntInRange(0, 3)):
        document: dict[Any, Any] = {
            "id": v.pick(["d0", "d1", "", "\ud800", 1]) if v.rarely() else v.pick(["d0", "d1"]),
            "chunks": [{"text": v.text(), "embedding": v.embedding(2), "metadata": v.metadata()}
                       for _ in range(v.fdp.ConsumeIntInRange(0, 2))],
        }
        if v.rarely():
            del document[v.pick(["id", "chunks"])]
        if v.fdp.ConsumeBool():
            document["metadata"] = v.metadata()
        documents.append(v.pick([None, "d"]) if v.rarely() else document)
    index.add(documents)
    index.search(v.embedding(2), where=v.where())
    index.delete_document(v.pick(["d0", "d1", "", 1]))
    index.compact()
    index.stats()
    index.chunk_embeddings(v.pick([[-1], [2**64], "0"]) if v.rarely() else v.pick([[0], [0, 1, 1], []]))


def retrieval_add(v: Values) -> None:
    builder = _native._RetrievalDatabaseBuilder("c", "cosine", v.pick(["f32", "i8", "f16", "bf16"]))
    if v.fdp.ConsumeIntInRange(0, 3) == 0:
        builder.upsert_document(v.pick(["d", "", "\ud800"]) if v.rarely() else "d", v.text(), v.metadata(),
                                v.embedding(2))
    embeddings = None
    if v.fdp.ConsumeIntInRange(0, 3) == 0:
        embeddings = v.pick([np.ones((1, 2), dtype=np.float32), np.ones((3, 2), dtype=np.float32),
                             np.ones(2, dtype=np.float32), np.ones((1, 2)), [[1.0, 1.0]]])
    builder.add(v.record_json(), embeddings=embeddings)
    database = builder.build()
    database.semantic_search(v.embedding(2), limit=v.limit(), where=v.where())
    database.hybrid_search(v.text(), v.embedding(2), where=v.where())


def retrieval_search(v: Values) -> None:
    RETRIEVAL.hybrid_search(v.text(), v.embedding(2), limit=v.limit(), where=v.where(),
                            alpha=v.pick([0.6, math.nan, 2.0]))
    RETRIEVAL.chunk_embeddings(v.pick([[0], [0, 3], [], [-1], [2**64]]))


def graph_add(v: Values) -> None:
    graph_only = v.fdp.ConsumeBool()
    schema = v.fdp.ConsumeUnicode(40) if v.rarely() else SCHEMA
    if graph_only:
        builder: Any = _native._GraphDatabaseBuilder("c", schema)
        if v.fdp.ConsumeBool():
            builder.upsert_record(v.record_json(False, single=True))
    else:
        builder = _native._GraphRetrievalDatabaseBuilder("c", schema, "cosine", "f32")
        if v.fdp.ConsumeBool():
            builder.upsert_record(v.record_json(False, single=True), v.pick([None, [1.0, 0.0], v.embedding(2)]))
    builder.add(v.record_json(not graph_only))
    database = builder.build()
    database.query_nodes([v.node()], [v.traversal()], v.limits())


def graph_query(v: Values) -> None:
    database = v.pick([GRAPH, GRAPH_RETRIEVAL])
    token = v.pick([None, None, _native._GraphCancellationToken()])
    if token is not None and v.fdp.ConsumeBool():
        token.cancel()
    timeout = v.pick([0, 1, 1000, -1, 2**64]) if v.rarely() else v.pick([None, 1000])
    if v.fdp.ConsumeBool():
        selection = database.query_nodes(
            [v.node() for _ in range(v.fdp.ConsumeIntInRange(0, 3))],
            [v.traversal() for _ in range(v.fdp.ConsumeIntInRange(0, 3))],
            v.limits(), cancellation=token, timeout_ms=timeout)
    else:
        selection = database.query_equals(
            v.pick(["Paper", "Chunk", "Nope"]) if v.rarely() else "Paper",
            v.pick([["cites"], [], ["year", "x"], "year"]) if v.rarely() else ["year"],
            [v.metadata_value() if v.rarely() else v.pick([2020, 2021, 2023, "2020", True])
             for _ in range(v.fdp.ConsumeIntInRange(0, 3))],
            [v.traversal() for _ in range(v.fdp.ConsumeIntInRange(0, 2))],
            v.limits(), cancellation=token, timeout_ms=timeout)
    selection.materialize()
    database.project_candidates(selection, where=v.where())
    if database is GRAPH_RETRIEVAL:
        database.search(v.embedding(2), limit=v.limit(), where=v.where(), selection=selection)
    database.records_json([v.pick(["p0", "p9", "", "\ud800"])])
    database.chunks_json(v.pick([[0], [2**64], [-1], []]))
    selection.close()


ACTIONS: list[Callable[[Values], None]] = [
    index_search, index_keyword_search, index_hybrid_search, index_add, retrieval_add,
    retrieval_search, graph_add, graph_query,
]


def test_one_input(data: bytes) -> None:
    values = Values(data)
    action = values.pick(ACTIONS)
    try:
        action(values)
    except ALLOWED:
        pass


def instrument_harness() -> None:
    """Coverage of the harness's own choices, so that the fuzzer learns which
    bytes pick which kinds of argument."""
    for name, member in list(vars(Values).items()):
        if callable(member) and not name.startswith("__"):
            setattr(Values, name, atheris.instrument_func(member))
    for i, action in enumerate(ACTIONS):
        ACTIONS[i] = atheris.instrument_func(action)


def main() -> None:
    instrument_harness()
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
