"""Leak loop: many rounds of what a long-running process does with the
engine, while the resident set size is sampled.

Each round builds a graph retrieval database (float32, f16 or int8 in turn)
and a retrieval database, searches both by vector, keyword-and-vector and
under a filter (and once through the async variant), traverses the graph (with a cancellation token, with a time
out and so a watcher thread, and with a selection that then confines a
search), saves both, loads them back, refreshes, searches the loaded copies
and closes everything. After the warm-up rounds the RSS must stay flat: the
line fitted through the later samples may not climb more than --max-growth
MiB over them. A leak of one small database per round shows as several MiB.

    python tests/sanitizers/leak_loop.py [--rounds N] [--warm-up N]

With --rounds-only the loop runs without sampling (for LeakSanitizer).
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from orrimund_graph import (CancellationToken, Chunk, ChunkNodes, GraphRetrievalDatabase,
                            GraphSchema, Node, NodeMapping, Record, Relationship,
                            RetrievalDatabase, outgoing)

SCHEMA = GraphSchema(
    nodes=[NodeMapping("paper", "Paper", queryable_fields=["topic"]),
           NodeMapping("author", "Author")],
    relationships=[Relationship("cites", "Paper", "Paper", field="cites"),
                   Relationship("written_by", "Paper", "Author", field="author",
                                cardinality="One")],
    chunk_nodes=ChunkNodes("Chunk", owns="has_chunk"),
)
PAPERS = 200
DIMENSION = 32
WORDS = "lantern harbour signal tide beacon keeper shore fog bell chart".split()
ENCODINGS = ["float32", "f16", "int8"]


def records(rng: np.random.Generator) -> list[Record]:
    out = [Record(f"a{i}", "author") for i in range(10)]
    for i in range(PAPERS):
        cites = [f"p{j}" for j in set(rng.integers(0, PAPERS, size=3).tolist()) - {i}]
        chunks = [Chunk(f"c{k}", " ".join(rng.choice(WORDS, size=12)),
                        embedding=rng.standard_normal(DIMENSION).astype(np.float32),
                        metadata={"position": k})
                  for k in range(2)]
        out.append(Record(f"p{i}", "paper",
                          fields={"cites": cites, "topic": WORDS[i % 3],
                                  "author": f"a{i % 10}"},
                          metadata={"year": 2000 + i % 20}, chunks=chunks))
    return out


def one_round(number: int, directory: Path) -> None:
    rng = np.random.default_rng(number)
    query = rng.standard_normal(DIMENSION).astype(np.float32)
    encoding = ENCODINGS[number % len(ENCODINGS)]

    graph = GraphRetrievalDatabase.create("papers", SCHEMA, records(rng), encoding=encoding)
    graph.search(query, limit=10)
    graph.hybrid_search("lantern fog", query, limit=10, where={"year": {"$gte": 2005}})
    token = CancellationToken()
    selection = graph.traverse(Node("Paper", "p0"), outgoing("cites", hops=(1, 3)),
                               cancellation=token, timeout=30)
    graph.search(query, limit=5, selection=selection)
    selection.chunks()
    selection.close()
    graph.traverse(Node("Paper", "p1"), outgoing("cites"), outgoing("written_by"))
    asyncio.run(graph.asearch(query, limit=5))

    retrieval = RetrievalDatabase.create("corpus", records(rng), encoding=encoding)
    retrieval.search(query, limit=10, where={"year": {"$lte": 2010}})
    retrieval.hybrid_search("harbour signal", query, limit=10)

    graph.save(directory / "graph")
    retrieval.save(directory / "retrieval")
    with GraphRetrievalDatabase.load(directory / "graph") as loaded:
        loaded.search(query, limit=10)
        loaded.traverse(Node("Paper", "p2"), outgoing("cites", hops=2), timeout=30)
        loaded.refresh()
    with RetrievalDatabase.load(directory / "retrieval") as loaded_retrieval:
        loaded_retrieval.hybrid_search("beacon", query, limit=5)
        loaded_retrieval.refresh()
    graph.close()
    retrieval.close()


def rss_mib() -> float:
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=300)
    parser.add_argument("--warm-up", type=int, default=50)
    parser.add_argument("--max-growth", type=float, default=2.0,
                        help="MiB the fitted RSS line may climb after the warm-up")
    parser.add_argument("--rounds-only", action="store_true")
    options = parser.parse_args()

    started = time.monotonic()
    samples: list[float] = []
    with tempfile.TemporaryDirectory(prefix="orrimund-leak-loop-") as directory:
        for number in range(options.rounds):
            one_round(number, Path(directory))
            if not options.rounds_only:
                gc.collect()
                samples.append(rss_mib())
    if options.rounds_only:
        print(f"leak loop: {options.rounds} rounds in {time.monotonic() - started:.0f} s")
        return 0

    later = np.array(samples[options.warm_up:])
    slope = float(np.polyfit(np.arange(len(later)), later, 1)[0])
    growth = slope * (len(later) - 1)
    print(f"leak loop: {options.rounds} rounds in {time.monotonic() - started:.0f} s; "
          f"RSS {samples[0]:.1f} MiB after round 1, {later[0]:.1f} MiB after the warm-up "
          f"({options.warm_up} rounds), {later[-1]:.1f} MiB at the end "
          f"(max {later.max():.1f}); fitted growth over the last {len(later)} rounds "
          f"{growth:+.2f} MiB (limit {options.max_growth} MiB)")
    if growth > options.max_growth:
        print("leak loop: resident memory keeps growing", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
