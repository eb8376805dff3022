"""Exact search at scale: resident memory and single-query latency of an
Index of 1,000,000 and 10,000,000 chunks of 384 dimensions, int8 and
float16, and float32 at 1,000,000.

Each size and encoding is built in a fresh process, so its resident memory is
its own: the growth of VmRSS from just before the first add to after the
last, which covers the vectors, the chunk rows, the keyword and filter
indexes. Chunks carry an empty text and no metadata, so the figure is the
floor of what the index needs beside its vectors. Vectors are seeded random
unit rows, made a block at a time; queries are other random unit rows.
Latency is the best and the median of one top-10 query per call, on one
thread.

    python bench/scale_bench.py           # the full table (about 10 minutes)
    python bench/scale_bench.py --quick   # 100,000 and 1,000,000 chunks
"""

from __future__ import annotations

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import json
import statistics
import subprocess
import sys
import time

import numpy as np

import harness

DIM = 384
K = 10
BLOCK_ROWS = 50_000
CHUNKS_PER_DOCUMENT = 100
QUERIES = 20
CONFIGURATIONS = (("i8", 1_000_000), ("f16", 1_000_000), ("f32", 1_000_000),
                  ("i8", 10_000_000), ("f16", 10_000_000))
QUICK_CONFIGURATIONS = (("i8", 100_000), ("f16", 100_000), ("f32", 100_000),
                        ("i8", 1_000_000), ("f16", 1_000_000))


def resident_bytes() -> int:
    with open("/proc/self/status", encoding="utf-8") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def available_bytes() -> int:
    with open("/proc/meminfo", encoding="utf-8") as meminfo:
        for line in meminfo:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def needed_bytes(encoding: str, rows: int) -> int:
    """A generous guess: the vectors, about 600 bytes of rows and indexes per
    chunk, and a quarter more for growth."""
    vector_bytes = {"i8": DIM + 4, "f16": 2 * DIM, "f32": 4 * DIM}[encoding]
    return int(rows * (vector_bytes + 600) * 1.25)


def unit_rows(rng: np.random.Generator, count: int) -> np.ndarray:
    rows = rng.standard_normal((count, DIM), dtype=np.float32)
    rows /= np.linalg.norm(rows, axis=1, keepdims=True)
    return rows


def measure_one(encoding: str, rows: int) -> dict:
    """Builds one index and measures it; runs in its own process."""
    from orrimund_graph import Index

    rng = np.random.default_rng(11)
    index = Index(DIM, metric="cosine", encoding=encoding)
    before = resident_bytes()
    build_seconds = 0.0
    for first in range(0, rows, BLOCK_ROWS):
        block = unit_rows(rng, min(BLOCK_ROWS, rows - first))
        documents = [{"id": f"d{(first + start) // CHUNKS_PER_DOCUMENT}",
                      "chunks": [{"text": "", "embedding": row}
                                 for row in block[start:start + CHUNKS_PER_DOCUMENT]]}
                     for start in range(0, len(block), CHUNKS_PER_DOCUMENT)]
        started = time.perf_counter()
        index.add(documents)
        build_seconds += time.perf_counter() - started
        del block, documents
    grown = resident_bytes() - before
    queries = unit_rows(rng, QUERIES)
    index.search(queries[0], limit=K)  # first touch
    seconds = []
    for query in queries:
        started = time.perf_counter()
        index.search(query, limit=K)
        seconds.append(time.perf_counter() - started)
    return {"encoding": encoding, "rows": rows, "resident_bytes": grown,
            "best_ms": min(seconds) * 1e3, "median_ms": statistics.median(seconds) * 1e3,
            "build_rows_per_second": rows / build_seconds}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--one", nargs=2, metavar=("ENCODING", "ROWS"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        print(json.dumps(measure_one(args.one[0], int(args.one[1]))))
        return

    configurations = QUICK_CONFIGURATIONS if args.quick else CONFIGURATIONS
    print(f"exact search, {DIM} dimensions, cosine, top {K}, one thread; each row its own "
          f"process\n")
    header = f"{'encoding':<8} {'chunks':>12} {'resident':>10} {'bytes/chunk':>12} " \
             f"{'best ms':>9} {'median ms':>10} {'build chunks/s':>15}"
    print(header)
    print("-" * len(header))
    table = []
    for encoding, rows in configurations:
        if needed_bytes(encoding, rows) > available_bytes():
            print(f"{encoding:<8} {rows:>12,} skipped: needs about "
                  f"{needed_bytes(encoding, rows) / 2**30:.0f} GiB, "
                  f"{available_bytes() / 2**30:.0f} GiB available")
            continue
        done = subprocess.run([sys.executable, __file__, "--one", encoding, str(rows)],
                              capture_output=True, text=True)
        if done.returncode != 0:
            print(f"{encoding:<8} {rows:>12,} failed (exit {done.returncode}): "
                  f"{done.stderr.strip()[-300:]}")
            continue
        result = json.loads(done.stdout.strip().splitlines()[-1])
        table.append(result)
        print(f"{encoding:<8} {rows:>12,} {result['resident_bytes'] / 2**30:>8.2f} GiB "
              f"{result['resident_bytes'] / rows:>12,.0f} {result['best_ms']:>9.2f} "
              f"{result['median_ms']:>10.2f} {result['build_rows_per_second']:>15,.0f}",
              flush=True)
        harness.record_point("vector latency at scale (ms)", f"ours {encoding}", rows,
                             result["best_ms"])
    harness.record_fact("scale table", table)


if __name__ == "__main__":
    main()
