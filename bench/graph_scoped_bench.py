"""Graph-scoped retrieval: vector search confined to a graph selection of our
graph retrieval database, against the other ways of getting the same hits
from the same database.

Data (numpy, seeded): the citation graph of bench/graph_bench.py, 900,000
papers and 100,000 authors (times --scale), 1,000,000 nodes. Each paper is a
record whose content (a few words) becomes its one chunk, carrying a random
384-dimensional embedding (standard normal, stored as i8, cosine); authors
have no chunks. Papers carry a queryable field "shard" (the paper number
modulo 1,000) and project their record id onto their chunk as metadata
"rid". Papers are written one at a time through
_GraphRetrievalDatabaseBuilder.upsert_record (embeddings as numpy rows),
authors in JSON batches through add().

Selections: query_equals on "shard" with 1, 10 and 100 values: about 0.1%,
1% and 10% of the chunks. For each, the top 10 hits of a vector search
(a fixed rotation of 8 random queries) by:
- full scan: the unscoped search, for scale;
- scoped: search(..., selection=selection), the selection made beforehand;
- select + scoped: query_equals and the scoped search, both timed;
- filter $in: the unscoped search under where={"rid": {"$in": ids}}, the
  selection's record ids listed beforehand (which favours it);
- search, then restrict: the unscoped search with a limit of 20 / fraction
  hits (growing four-fold until ten of them are in the selection), restricted
  in Python afterwards;
- hybrid full and hybrid scoped: the hybrid search (alpha 0.6) of one word
  and the query vector, unscoped and scoped, for reference.
All routes are checked to give the same hits before anything is timed.

Targets: at 1%, the scoped search takes at most 1/20 of a full scan, and
select + scoped beats the filter route.

    python bench/graph_scoped_bench.py               # full size (~10 minutes, ~6 GB)
    python bench/graph_scoped_bench.py --scale 0.05  # a try-out
    GRAPH_SCOPED_BENCH_SCALE=0.05 scripts/bench graph_scoped
"""

from __future__ import annotations

import argparse
import copy
import gc
import json
import math
import os
import sys
import time

import numpy as np

import graph_bench
from graph_bench import Graph, make_graph, section, table

SEED = 29
DIMENSION = 384
SHARDS = 1_000
SELECTIONS = {"0.1%": 1, "1%": 10, "10%": 100}  # shard values per selection
LIMIT = 10
QUERY_COUNT = 8
AUTHOR_BATCH = 10_000
LIMITS = (64, 1_000_000, 100_000, 536_870_912)
WORDS = ("graph", "vector", "search", "citation", "network", "retrieval", "index", "query")

TARGET_SCOPED_VS_FULL = 20.0  # at 1%: full scan time / scoped time
TARGET_SELECT_VS_FILTER = 1.0  # at 1%: filter route time / select + scoped time

# The schema of bench/graph_bench.py, with "shard" queryable on papers.
SCHEMA = copy.deepcopy(graph_bench.SCHEMA)
SCHEMA["record_nodes"][0]["queryable_fields"] = [["shard"]]


def build_database(graph: Graph):
    from orrimund_graph._native import _GraphRetrievalDatabaseBuilder

    rng = np.random.default_rng(SEED)
    builder = _GraphRetrievalDatabaseBuilder("graph-scoped-bench", json.dumps(SCHEMA),
                                             metric="cosine", encoding="i8")
    cite_ptr, cite_dst = graph.cites.indptr.tolist(), graph.cites.indices.tolist()
    author_ptr, author_dst = graph.written_by.indptr.tolist(), graph.written_by.indices.tolist()
    words = rng.integers(0, len(WORDS), size=(graph.papers, 3)).tolist()
    block = 10_000
    for start in range(0, graph.papers, block):
        embeddings = rng.standard_normal((min(block, graph.papers - start), DIMENSION),
                                         dtype=np.float32)
        for offset, embedding in enumerate(embeddings):
            i = start + offset
            cites = ",".join(f'{{"String":"p{t}"}}' for t in cite_dst[cite_ptr[i]:cite_ptr[i + 1]])
            authors = ",".join(f'{{"String":"a{a}"}}'
                               for a in author_dst[author_ptr[i]:author_ptr[i + 1]])
            content = "paper " + " ".join(WORDS[w] for w in words[i])
            builder.upsert_record(
                f'[{{"record":{{"id":"p{i}","record_type":"paper","fields":{{'
                f'"authors":{{"List":[{authors}]}},"cites":{{"List":[{cites}]}},'
                f'"shard":{{"I64":{i % SHARDS}}}}},"content":"{content}"}},'
                f'"projected_metadata":{{"rid":{{"String":"p{i}"}}}},"chunks":[]}}]',
                embedding)
    for start in range(0, graph.authors, AUTHOR_BATCH):
        builder.add("[" + ",".join(
            f'{{"record":{{"id":"a{i}","record_type":"author","fields":{{}},"content":null}},'
            f'"chunks":[]}}' for i in range(start, min(start + AUTHOR_BATCH, graph.authors)))
            + "]")
    return builder.build()


def chunk_ids(hits) -> list[int]:
    return [hit["chunk_id"] for hit in hits]


class Route:
    """One selection's ways to the top hits, each taking a query vector."""

    def __init__(self, database, shards: list[int], fraction: float):
        self.database = database
        self.shards = shards
        self.fraction = fraction
        self.selection = self.select()
        matches = self.selection.materialize()["matches"]
        self.ids = [match["node"]["record_id"] for match in matches]
        self.id_set = set(self.ids)
        self.where = {"rid": {"$in": self.ids}}

    def select(self):
        return self.database.query_equals("Paper", ["shard"], self.shards, [], LIMITS)

    def full(self, query):
        return self.database.search(query, limit=LIMIT)

    def scoped(self, query):
        return self.database.search(query, limit=LIMIT, selection=self.selection)

    def select_and_scoped(self, query):
        return self.database.search(query, limit=LIMIT, selection=self.select())

    def filtered(self, query):
        return self.database.search(query, limit=LIMIT, where=self.where)

    def restricted(self, query):
        limit = math.ceil(2 * LIMIT / self.fraction)
        while True:
            hits = self.database.search(query, limit=limit)
            kept = [hit for hit in hits if hit["document_id"] in self.id_set]
            if len(kept) >= LIMIT or len(hits) < limit:
                return kept[:LIMIT]
            limit *= 4

    def hybrid_full(self, query):
        return self.database.hybrid_search("citation network", query, limit=LIMIT)

    def hybrid_scoped(self, query):
        return self.database.hybrid_search("citation network", query, limit=LIMIT,
                                           selection=self.selection)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=float,
                        default=float(os.environ.get("GRAPH_SCOPED_BENCH_SCALE", "1")),
                        help="fraction of the full size (default 1, or "
                             "$GRAPH_SCOPED_BENCH_SCALE)")
    parser.add_argument("--budget", type=float, default=3.0,
                        help="seconds of calls per contender and selection (default 3)")
    args = parser.parse_args()
    import harness

    started = time.perf_counter()
    graph = make_graph(args.scale)
    print(f"{graph.papers:,} papers with one {DIMENSION}-dimensional i8 chunk each, "
          f"{graph.authors:,} authors, {graph.edges:,} edges (scale {args.scale:g}); "
          f"one thread")
    database = build_database(graph)
    print(f"built in {time.perf_counter() - started:.1f} s", flush=True)
    del graph
    gc.collect()
    gc.freeze()

    queries = np.random.default_rng(SEED + 1).standard_normal((QUERY_COUNT, DIMENSION),
                                                              dtype=np.float32)
    rotation = iter(range(1 << 62))

    def next_query():
        return queries[next(rotation) % QUERY_COUNT]

    summary = []
    for label, shard_count in SELECTIONS.items():
        route = Route(database, list(range(shard_count)), shard_count / SHARDS)
        section(f"selection {label}: {len(route.ids):,} papers")
        for query in queries:
            expected = chunk_ids(route.scoped(query))
            assert len(expected) == min(LIMIT, len(route.ids))
            for other in (route.select_and_scoped, route.filtered, route.restricted):
                assert chunk_ids(other(query)) == expected, other.__name__
            hybrid = route.hybrid_scoped(query)
            assert {hit["document_id"] for hit in hybrid} <= route.id_set
        contenders = [harness.Contender(name, run) for name, run in (
            ("full scan", route.full),
            ("scoped", route.scoped),
            ("select + scoped", route.select_and_scoped),
            ("filter $in", route.filtered),
            ("search, then restrict", route.restricted),
            ("hybrid full", route.hybrid_full),
            ("hybrid scoped", route.hybrid_scoped),
        )]
        timings = {t.contender.name: t for t in harness.measure(
            contenders, next_query, min_rounds=5, max_rounds=40, budget_seconds=args.budget)}
        full = timings["full scan"]
        table(["route", "best ms", "median ms", "full scan / route (median)", "runs"],
              [[name, f"{t.best * 1e3:,.2f}", f"{t.median * 1e3:,.2f}",
                f"{full.median / t.median:,.1f}x", str(len(t.seconds))]
               for name, t in timings.items()])
        summary.append([f"{label}: scoped vs full scan", full, timings["scoped"],
                        TARGET_SCOPED_VS_FULL if label == "1%" else None])
        summary.append([f"{label}: select + scoped vs filter $in", timings["filter $in"],
                        timings["select + scoped"],
                        TARGET_SELECT_VS_FILTER if label == "1%" else None])
        summary.append([f"{label}: scoped vs search, then restrict",
                        timings["search, then restrict"], timings["scoped"], None])
        route.selection.close()

    section("summary (speed-ups > 1 mean the second route is faster; judged on medians)")
    rows = []
    for label, slower, faster, target in summary:
        ratio = slower.median / faster.median
        harness.record_ratio(label, slower.best / faster.best, ratio,
                             "" if target is None else f">= {target:g}x",
                             None if target is None else ratio >= target)
        rows.append([label, f"{slower.best / faster.best:,.1f}x", f"{ratio:,.1f}x",
                     "" if target is None else f">= {target:g}x",
                     "" if target is None else ("met" if ratio >= target else "MISSED")])
    table(["figure", "best", "median", "target", ""], rows)
    print(f"\ndone in {time.perf_counter() - started:,.0f} s")


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    main()
