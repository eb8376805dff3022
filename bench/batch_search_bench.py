"""Batch vector search (Index.search_batch) against one query per call and
against FAISS, in one run.

Data: unit-length random vectors of dimension 384 (seeded); queries are
other unit-length random vectors. Everything runs on one thread.

- int8, 1,000,000 rows: the queries/s of search_batch over 32 queries
  against 32 calls of Index.search, one query each (target: 5x or more);
- f32, 200,000 rows (--f32-rows): search_batch over 32 and 256 queries
  against FAISS IndexFlatIP.search with the same batch, after
  faiss.omp_set_num_threads(1) (target: 1x or more), FAISS holding the
  same unit vectors.

Before timing, the batch's hits are checked against single searches (equal,
score bits included) and its top hit against FAISS's.

    python bench/batch_search_bench.py           # everything (~2 minutes)
    python bench/batch_search_bench.py --quick   # smaller sizes, for a try-out
"""

from __future__ import annotations

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import argparse
import struct
import time
from importlib.metadata import version

import numpy as np

from harness import Comparison, Contender, measure, print_ratios, print_throughput

DIM = 384
K = 10
SEED = 11
BLOCK_ROWS = 50_000
QUERY_POOL = 1024

TARGET_I8_BATCH = 5.0  # search_batch(32) over 32 single calls, queries/s
TARGET_FAISS = 1.0  # search_batch over FAISS IndexFlatIP.search, same batch


def unit_rows(rng: np.random.Generator, count: int) -> np.ndarray:
    rows = rng.standard_normal((count, DIM), dtype=np.float32)
    rows /= np.linalg.norm(rows, axis=1, keepdims=True)
    return rows


def build(count: int, encoding: str, seed: int, keep: bool):
    """An Index of `count` seeded unit rows, and the rows themselves if `keep`."""
    from orrimund_graph import Index
    index = Index(DIM, metric="cosine", encoding=encoding)
    rng = np.random.default_rng(seed)
    matrix = np.empty((count, DIM), dtype=np.float32) if keep else None
    start = time.perf_counter()
    for first in range(0, count, BLOCK_ROWS):
        block = unit_rows(rng, min(BLOCK_ROWS, count - first))
        if matrix is not None:
            matrix[first:first + len(block)] = block
        docs = [{"id": f"d{first + i}", "chunks": [{"text": "", "embedding": row}]}
                for i, row in enumerate(block)]
        index.add(docs)
    print(f"built {count:,} rows ({encoding}) in {time.perf_counter() - start:.1f} s")
    return index, matrix


def check_exact(index, queries: np.ndarray) -> None:
    """The batch must answer each query as a single search does, bit for bit."""
    def exact(hits):
        return [(h["chunk_id"], struct.pack("<f", h["score"])) for h in hits]
    batch = index.search_batch(queries, limit=K)
    for query, hits in zip(queries, batch):
        if exact(hits) != exact(index.search(query, limit=K)):
            raise SystemExit("search_batch differs from search: the batch kernel is broken")


class Cycle:
    """Successive slices of `size` queries from the pool."""

    def __init__(self, pool: np.ndarray, size: int):
        self.pool, self.size, self.next = pool, size, 0

    def __call__(self) -> np.ndarray:
        if self.next + self.size > len(self.pool):
            self.next = 0
        batch = self.pool[self.next:self.next + self.size]
        self.next += self.size
        return batch


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller sizes, for a try-out")
    parser.add_argument("--i8-rows", type=int, default=1_000_000)
    parser.add_argument("--f32-rows", type=int, default=200_000)
    args = parser.parse_args()
    i8_rows = 100_000 if args.quick else args.i8_rows
    f32_rows = 50_000 if args.quick else args.f32_rows
    budget = 1.0 if args.quick else 4.0

    import faiss
    faiss.omp_set_num_threads(1)
    print(f"peers: faiss-cpu {version('faiss-cpu')}; dimension {DIM}, top {K}, one thread")
    pool = unit_rows(np.random.default_rng(SEED + 1), QUERY_POOL)
    comparisons = []

    # -- int8: one batch of 32 against 32 single calls
    print(f"\n== int8, {i8_rows:,} rows: search_batch(32 queries) vs 32 search calls")
    index, _ = build(i8_rows, "i8", SEED, keep=False)
    check_exact(index, pool[:40])
    cycle = Cycle(pool, 32)
    timings = measure([
        Contender("32 x search", lambda q: [index.search(row, limit=K) for row in q]),
        Contender("search_batch(32)", lambda q: index.search_batch(q, limit=K)),
    ], cycle, min_rounds=3, max_rounds=20, budget_seconds=budget)
    print_throughput(timings, 32, unit="queries")
    comparisons.append(Comparison("i8: search_batch(32) vs 32 x search", timings[1], timings[0],
                                  TARGET_I8_BATCH))
    del index

    # -- f32: batches of 32 and 256 against FAISS with the same batch
    print(f"\n== f32, {f32_rows:,} rows: search_batch vs FAISS IndexFlatIP.search")
    index, matrix = build(f32_rows, "f32", SEED + 2, keep=True)
    flat = faiss.IndexFlatIP(DIM)
    flat.add(matrix)
    del matrix
    check_exact(index, pool[:40])
    ours_top = [hits[0]["chunk_id"] for hits in index.search_batch(pool[:64], limit=1)]
    _, faiss_top = flat.search(pool[:64], 1)
    agree = sum(int(a == b) for a, b in zip(ours_top, faiss_top[:, 0]))
    print(f"top hit equal to FAISS's for {agree} of 64 queries")
    for size in (32, 256):
        cycle = Cycle(pool, size)
        timings = measure([
            Contender(f"FAISS search({size})", lambda q: flat.search(q, K)),
            Contender(f"search_batch({size})", lambda q: index.search_batch(q, limit=K)),
        ], cycle, min_rounds=3, max_rounds=20, budget_seconds=budget)
        print_throughput(timings, size, unit="queries")
        comparisons.append(Comparison(f"f32: search_batch({size}) vs FAISS", timings[1],
                                      timings[0], TARGET_FAISS))

    print("\n== summary (peer time / our time)")
    print_ratios(comparisons)


if __name__ == "__main__":
    main()
