"""Graph database save and load, against rebuilding the graph and against
plain file I/O plus BLAKE3 of the same bytes, for both kinds of database.

Data: the citation graph of bench/graph_bench.py (900,000 papers and 100,000
authors times --scale, about 5.1 million edges at full size), built from the
same JSON record batches.
- graph-only (_GraphDatabase): the records without chunks, as graph_bench
  builds them; a generation holds corpus.bin, schema.json and graph.bin.
- graph retrieval (_GraphRetrievalDatabase, f32, cosine): the same records,
  each paper with one chunk (its id as text) carrying an 8-dimensional
  embedding, kept small so that the index directory (vectors, chunks,
  records, BM25) stays modest beside the graph.

Contenders, one thread each, every write synced to disk:
- save: db.save(dir) into a fresh directory: the whole generation encoded,
  written, synced, read back and decoded as a loader would (the save's
  verification), then published.
- load: Database.load(dir): sizes and checksums checked, the corpus or index
  and the graph decoded and validated against each other.
- rebuild: build() of a builder already filled with the records (add() of
  the JSON batches is outside the timing), the cheapest way to get the same
  database back without a saved copy.
- plain write: each file of a saved generation written from memory with
  open/write/fsync, plus the BLAKE3 digest of its bytes (the blake3 package);
  plain read: each file read whole plus its BLAKE3 digest. No parsing at all.

MB/s are of the generation's bytes (all its files, the retrieval index
included). Targets: a load beats a rebuild by at least 3x; save and load each
take at most twice the plain I/O + BLAKE3 time of the same bytes (printed as
a speed-up of at least 0.5x).

    python bench/graph_persistence_bench.py               # full size
    python bench/graph_persistence_bench.py --scale 0.2   # a fifth
    GRAPH_PERSISTENCE_BENCH_SCALE=0.2 scripts/bench graph_persistence
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from graph_bench import BATCH_RECORDS, SCHEMA, Graph, make_graph, record_batches  # noqa: E402
from harness import Comparison, Contender, measure, print_ratios, print_throughput  # noqa: E402

EMBEDDING_DIM = 8
TARGET_LOAD_OVER_REBUILD = 3.0
TARGET_OVER_PLAIN_IO = 0.5  # plain time / our time: ours at most twice as slow


def retrieval_batches(graph: Graph, batch_records: int) -> list[str]:
    """graph_bench's records, each paper with one chunk and its embedding."""
    rng = np.random.default_rng(5)
    embeddings = rng.standard_normal((graph.papers, EMBEDDING_DIM), dtype=np.float32)
    batches = []
    for text in record_batches(graph, batch_records):
        records = json.loads(text)
        for batch in records:
            record_id = batch["record"]["id"]
            if record_id[0] == "p":
                vector = embeddings[int(record_id[1:])].tolist()
                batch["chunks"] = [{"key": "c", "text": record_id, "embedding": vector}]
        batches.append(json.dumps(records, separators=(",", ":")))
    return batches


def filled_builder(kind: str, batches: list[str]):
    from orrimund_graph._native import _GraphDatabaseBuilder, _GraphRetrievalDatabaseBuilder
    if kind == "graph-only":
        builder = _GraphDatabaseBuilder("graph-bench", json.dumps(SCHEMA))
    else:
        builder = _GraphRetrievalDatabaseBuilder("graph-bench", json.dumps(SCHEMA), "cosine", "f32")
    for text in batches:
        builder.add(text)
    return builder


def generation_files(root: Path) -> list[Path]:
    manifest = json.loads((root / "manifest.json").read_text())
    generation = root / ".snapshots" / manifest["snapshot_id"]
    return sorted(p for p in generation.rglob("*") if p.is_file() and p.stat().st_size > 0)


def plain_write(files: dict[str, bytes], directory: Path) -> int:
    import blake3
    directory.mkdir()
    for name, data in files.items():
        fd = os.open(directory / name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fsync(fd)
        finally:
            os.close(fd)
        blake3.blake3(data).hexdigest()
    fd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    return len(files)


def plain_read(paths: list[Path]) -> int:
    import blake3
    total = 0
    for path in paths:
        data = path.read_bytes()
        blake3.blake3(data).hexdigest()
        total += len(data)
    return total


def run_kind(kind: str, batches: list[str], work: Path, rounds: int) -> list[tuple[str, float]]:
    from orrimund_graph._native import _GraphDatabase, _GraphRetrievalDatabase
    database_class = _GraphDatabase if kind == "graph-only" else _GraphRetrievalDatabase
    print(f"\n-- {kind}" + (f" (f32 embeddings of {EMBEDDING_DIM} dimensions, one per paper)"
                            if kind != "graph-only" else ""))
    database = filled_builder(kind, batches).build()
    saved = work / f"{kind}-saved"
    report = database.save(saved)
    files = generation_files(saved)
    total = sum(p.stat().st_size for p in files)
    megabytes = total / 1e6
    print(f"generation: {len(files)} files, {megabytes:,.1f} MB "
          f"(corpus {report['corpus_bytes'] / 1e6:,.1f} MB, schema {report['schema_bytes']:,} B, "
          f"graph {report['graph_bytes'] / 1e6:,.1f} MB"
          + (", the rest the retrieval index" if kind != "graph-only" else "") + ")")
    contents = {str(i): p.read_bytes() for i, p in enumerate(files)}

    counter = iter(range(1 << 30))

    def fresh_directory() -> Path:
        path = work / f"{kind}-{next(counter)}"
        shutil.rmtree(path, ignore_errors=True)
        return path

    def drop(path: Path) -> None:
        shutil.rmtree(path, ignore_errors=True)

    writes = [Contender("ours: save", lambda path: (database.save(path), drop(path))),
              Contender("plain write + fsync + BLAKE3",
                        lambda path: (plain_write(contents, path), drop(path)))]
    # Directory removal is inside the call but small beside the writes.
    write_timings = measure(writes, fresh_directory, min_rounds=rounds, max_rounds=rounds,
                            budget_seconds=0)
    reads = [Contender("ours: load", lambda _: database_class.load(saved).close()),
             Contender("plain read + BLAKE3", lambda _: plain_read(files))]
    read_timings = measure(reads, lambda: None, min_rounds=rounds, max_rounds=rounds,
                           budget_seconds=0)
    rebuild = measure([Contender("rebuild: build() of a filled builder",
                                 lambda builder: builder.build().close())],
                      lambda: filled_builder(kind, batches), min_rounds=rounds,
                      max_rounds=rounds, budget_seconds=0)

    print_throughput(write_timings + read_timings + rebuild, megabytes)
    print()
    comparisons = [
        Comparison("load over rebuild", read_timings[0], rebuild[0], TARGET_LOAD_OVER_REBUILD),
        Comparison("save over plain write + BLAKE3", write_timings[0], write_timings[1],
                   TARGET_OVER_PLAIN_IO),
        Comparison("load over plain read + BLAKE3", read_timings[0], read_timings[1],
                   TARGET_OVER_PLAIN_IO),
    ]
    print_ratios(comparisons)
    database.close()
    drop(saved)
    return [(c.label, c.peer.best / c.ours.best) for c in comparisons]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=float,
                        default=float(os.environ.get("GRAPH_PERSISTENCE_BENCH_SCALE", "1")),
                        help="fraction of the full size (default 1, or "
                             "$GRAPH_PERSISTENCE_BENCH_SCALE)")
    parser.add_argument("--rounds", type=int, default=3, help="calls per contender")
    parser.add_argument("--kinds", nargs="*", default=["graph-only", "graph retrieval"],
                        choices=["graph-only", "graph retrieval"])
    args = parser.parse_args()

    graph = make_graph(args.scale)
    print(f"citation graph at scale {args.scale:g}: {graph.papers:,} papers, "
          f"{graph.authors:,} authors, {graph.edges:,} edges")
    work = Path(tempfile.mkdtemp(prefix="graph-persistence-bench-"))
    try:
        for kind in args.kinds:
            batches = (record_batches(graph, BATCH_RECORDS) if kind == "graph-only"
                       else retrieval_batches(graph, BATCH_RECORDS))
            run_kind(kind, batches, work, args.rounds)
            del batches
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
