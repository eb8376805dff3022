"""What the public classes cost on top of the engine's low-level classes,
side by side in one run.

- ingest: RECORDS records of one 384-dimensional chunk each, given as Record
  objects with numpy embeddings to RetrievalDatabase.create, against the
  low-level builder fed JSON record batches, embeddings included, that were
  written beforehand (no conversion left to the caller), and against
  Index.add of document dictionaries with the same numpy embeddings;
- search: the 10 best of the ingested records, as typed hits from
  RetrievalDatabase.search against dictionaries from the low-level class;
- traverse: two hops over a citation graph of GRAPH_RECORDS papers, the
  public traverse with its typed matches against query_nodes plus
  materialize().

Reported: each side's rate, and ours over the low-level class (an overhead
of x% shows as 1/(1 + x%)).

    python bench/public_surface_bench.py           # 50,000 records
    python bench/public_surface_bench.py --quick   # 10,000 records
"""

from __future__ import annotations

import argparse
import json

import numpy as np

from harness import Comparison, Contender, measure, print_ratios, print_throughput
from orrimund_graph import (GraphDatabase, GraphSchema, Index, Node, NodeMapping, Record,
                            Chunk, Relationship, RetrievalDatabase, outgoing)
from orrimund_graph._native import _GraphDatabaseBuilder, _RetrievalDatabaseBuilder

DIM = 384
SEED = 5
GRAPH_RECORDS = 100_000


def records(count: int, rng: np.random.Generator) -> list[Record]:
    embeddings = rng.standard_normal((count, DIM), dtype=np.float32)
    return [Record(f"r{i}", "doc", fields={"n": i}, metadata={"bucket": i % 10},
                   chunks=[Chunk("0", f"text number {i}", embedding=embeddings[i])])
            for i in range(count)]


def record_json(batch: list[Record]) -> str:
    return json.dumps([{
        "record": {"id": r.id, "record_type": r.record_type,
                   "fields": {"n": {"I64": r.fields["n"]}}, "content": None},
        "projected_metadata": {"bucket": {"Integer": r.metadata["bucket"]}},
        "chunks": [{"key": c.key, "text": c.text, "embedding": np.asarray(c.embedding).tolist()}
                   for c in r.chunks if isinstance(c, Chunk)],
    } for r in batch])


def bench_ingest(data: list[Record]) -> RetrievalDatabase:
    texts = [record_json(data[i:i + 1000]) for i in range(0, len(data), 1000)]
    documents = [{"id": r.id, "metadata": {"bucket": r.metadata["bucket"]},
                  "chunks": [{"text": c.text, "embedding": c.embedding}
                             for c in r.chunks if isinstance(c, Chunk)]} for r in data]

    def low_level(_: object) -> object:
        builder = _RetrievalDatabaseBuilder("bench")
        for text in texts:
            builder.add(text)
        return builder.build()

    def index_add(_: object) -> object:
        index = Index(DIM)
        index.add(documents)
        return index

    contenders = [Contender("public create(Record...)",
                            lambda _: RetrievalDatabase.create("bench", data)),
                  Contender("low-level add(JSON written before)", low_level),
                  Contender("Index.add(dicts)", index_add)]
    timings = measure(contenders, lambda: None, min_rounds=2, max_rounds=4, budget_seconds=20)
    print(f"\ningest of {len(data):,} records (records/s)")
    print_throughput(timings, len(data), unit="records")
    print_ratios([Comparison("public vs low-level from ready JSON", timings[0], timings[1], None),
                  Comparison("public vs Index.add", timings[0], timings[2], None)])
    return RetrievalDatabase.create("bench", data)


def bench_search(database: RetrievalDatabase, rng: np.random.Generator) -> None:
    queries = rng.standard_normal((64, DIM), dtype=np.float32)
    native = database._native
    position = iter(range(10**9))
    contenders = [Contender("public search", lambda q: database.search(q, limit=10)),
                  Contender("low-level semantic_search",
                            lambda q: native.semantic_search(q, limit=10))]
    timings = measure(contenders, lambda: queries[next(position) % len(queries)],
                      min_rounds=50, max_rounds=400, budget_seconds=5)
    print("\nsearch, 10 hits (queries/s)")
    print_throughput(timings, 1, unit="queries")
    print_ratios([Comparison("public vs low-level", timings[0], timings[1], None)])


def bench_traverse(rng: np.random.Generator) -> None:
    schema = GraphSchema([NodeMapping("paper", "Paper")],
                         [Relationship("cites", "Paper", "Paper", field="cites",
                                       duplicate_references="Deduplicate")])
    cites = rng.integers(0, GRAPH_RECORDS, size=(GRAPH_RECORDS, 4))
    data = [Record(f"p{i}", "paper", fields={"cites": [f"p{j}" for j in row if j != i]})
            for i, row in enumerate(cites)]
    database = GraphDatabase.create("graph", schema, data)
    native = database._native
    seeds = iter(range(10**9))
    limits = (2, 1_000_000, 1000, 512 << 20)

    def low_level(seed: int) -> object:
        return native.query_nodes([("Paper", f"p{seed}", None)],
                                  [("cites", "outgoing", 1, 2)], limits).materialize()

    def public(seed: int) -> object:
        return database.traverse(Node("Paper", f"p{seed}"), outgoing("cites", hops=(1, 2))).matches

    contenders = [Contender("public traverse + matches", public),
                  Contender("low-level query_nodes + materialize", low_level)]
    timings = measure(contenders, lambda: next(seeds) % GRAPH_RECORDS, min_rounds=50,
                      max_rounds=400, budget_seconds=5)
    print(f"\ntraverse, cites 1..2 hops over {GRAPH_RECORDS:,} papers (queries/s)")
    print_throughput(timings, 1, unit="queries")
    print_ratios([Comparison("public vs low-level", timings[0], timings[1], None)])
    database.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="10,000 records")
    args = parser.parse_args()
    rng = np.random.default_rng(SEED)
    database = bench_ingest(records(10_000 if args.quick else 50_000, rng))
    bench_search(database, rng)
    bench_traverse(rng)


if __name__ == "__main__":
    main()
