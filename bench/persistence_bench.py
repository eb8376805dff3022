"""Index save and load against FAISS write_index/read_index and numpy
save/load of the same vectors, side by side in one run.

Data: N unit-length random vectors of dimension 384 (seeded), int8 encoded;
each chunk carries a prose text of about 240 characters from bench/corpus.py
and metadata {"bucket": row % 100}, each document of ten chunks {"year": ...}.

Contenders (one thread each; every save is durable, synced to disk):
- ours: Index.save(dir) (vectors, chunk texts and metadata, records, BM25
  postings, tombstones, manifest with SHA-256 of every file), and
  Index.load(dir), which checks sizes and checksums and rebuilds every
  derived structure (metadata filter index, offsets, BM25 statistics);
- FAISS: faiss.write_index / read_index of an IndexScalarQuantizer QT_8bit
  over the same vectors (vectors only), followed by os.fsync for the write;
- numpy: np.save / np.load of the int8 code matrix (vectors only), fsynced;
- bare pipelines over our own files, the floor of what a checked load or a
  durable save can cost on one thread: load reads every file, computes its
  SHA-256 and zstd-decompresses the compressed ones; save zstd-compresses
  those payloads (level 3), computes SHA-256 of every file, writes and
  fsyncs it.

Throughput is MB/s of the files each contender writes or reads; ratios
compare the time per stored vector byte (our payload includes text,
metadata and BM25, which the peers do not store at all), and, for the
time to persist the same index, wall time per call.

    python bench/persistence_bench.py           # 1,000,000 chunks
    python bench/persistence_bench.py --quick   # 100,000 chunks
"""

from __future__ import annotations

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Comparison, Contender, Timing, measure, print_ratios,  # noqa: E402
                     print_throughput, record_fact, record_ratio)
from vector_search_bench import DIM, build_index, int8_codes, prose_texts, row_blocks  # noqa: E402


def directory_bytes(path: Path) -> int:
    return sum(p.stat().st_size for p in path.rglob("*") if p.is_file())


def fsync_file(path: Path) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"
TARGET_BARE = 1.5  # our load and save time at most this times the bare pipeline's


def snapshot_files(root: Path) -> list[Path]:
    return sorted(p for p in root.rglob("*") if p.is_file() and not p.name.startswith("."))


def bare_load(files: list[Path]) -> list[bytes]:
    import hashlib

    import zstandard
    payloads = []
    for path in files:
        data = path.read_bytes()
        hashlib.sha256(data).digest()
        if data[:4] == ZSTD_MAGIC:
            data = zstandard.ZstdDecompressor().decompress(data)
        payloads.append(data)
    return payloads


def bare_save(payloads: list[tuple[bytes, bool]], directory: Path) -> None:
    import hashlib

    import zstandard
    directory.mkdir(exist_ok=True)
    for i, (payload, compressed) in enumerate(payloads):
        data = zstandard.ZstdCompressor(level=3).compress(payload) if compressed else payload
        hashlib.sha256(data).digest()
        path = directory / f"file{i}"
        with open(path, "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args(argv)
    count = 100_000 if args.quick else 1_000_000

    import faiss
    from orrimund_graph import Index
    faiss.omp_set_num_threads(1)

    print(f"building an int8 index of {count:,} chunks x {DIM} with text and metadata ...")
    texts = prose_texts()
    built = build_index(row_blocks(count, seed=11), "i8", texts)
    index = built.index
    matrix = np.empty((count, DIM), dtype=np.float32)
    for start, block in row_blocks(count, seed=11):
        matrix[start:start + len(block)] = block
    codes = int8_codes(matrix)
    sq = faiss.IndexScalarQuantizer(DIM, faiss.ScalarQuantizer.QT_8bit, faiss.METRIC_INNER_PRODUCT)
    sq.train(matrix)
    sq.add(matrix)
    del matrix

    workdir = Path(tempfile.mkdtemp(prefix="orrimund-persist-", dir=os.environ.get("TMPDIR")))
    ours_dir = workdir / "ours"
    faiss_path = workdir / "faiss.index"
    numpy_path = workdir / "codes.npy"
    try:
        report = index.save(str(ours_dir))
        faiss.write_index(sq, str(faiss_path))
        np.save(numpy_path, codes)
        ours_bytes = directory_bytes(ours_dir)
        faiss_bytes = faiss_path.stat().st_size
        numpy_bytes = numpy_path.stat().st_size
        print(f"ours: {ours_bytes / 1e6:,.1f} MB on disk "
              f"(vectors {report['vectors_bytes'] / 1e6:,.1f}, chunks {report['chunks_bytes'] / 1e6:,.1f}, "
              f"records {report['records_bytes'] / 1e6:,.1f}, bm25 {report['bm25_bytes'] / 1e6:,.1f}); "
              f"FAISS {faiss_bytes / 1e6:,.1f} MB; numpy {numpy_bytes / 1e6:,.1f} MB")

        def ours_save(_):
            return index.save(str(ours_dir))

        def faiss_save(_):
            faiss.write_index(sq, str(faiss_path))
            fsync_file(faiss_path)

        def numpy_save(_):
            np.save(numpy_path, codes)
            fsync_file(numpy_path)

        files = snapshot_files(ours_dir)
        stored = [path.read_bytes() for path in files]
        import zstandard
        bare_payloads = [(zstandard.ZstdDecompressor().decompress(data), True)
                         if data[:4] == ZSTD_MAGIC else (data, False) for data in stored]
        del stored
        bare_dir = workdir / "bare"

        saves = measure([Contender("ours Index.save", ours_save),
                         Contender("FAISS write_index", faiss_save),
                         Contender("numpy save", numpy_save),
                         Contender("bare save pipeline",
                                   lambda _: bare_save(bare_payloads, bare_dir))],
                        lambda: None, min_rounds=3, max_rounds=5, budget_seconds=20)
        del bare_payloads
        files = snapshot_files(ours_dir)  # the save made a new snapshot

        loads = measure([Contender("ours Index.load", lambda _: Index.load(str(ours_dir))),
                         Contender("FAISS read_index", lambda _: faiss.read_index(str(faiss_path))),
                         Contender("numpy load", lambda _: np.load(numpy_path)),
                         Contender("bare load pipeline", lambda _: bare_load(files))],
                        lambda: None, min_rounds=3, max_rounds=5, budget_seconds=20)
        validates = measure([Contender("ours Index.validate",
                                       lambda _: Index.validate(str(ours_dir)))],
                            lambda: None, min_rounds=2, max_rounds=3, budget_seconds=10)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    sizes = [ours_bytes, faiss_bytes, numpy_bytes, ours_bytes]
    for title, timings in (("save (durable)", saves), ("load", loads)):
        print(f"\n{title}: MB/s of each contender's own files")
        for timing, size in zip(timings, sizes):
            print_throughput([timing], size / 1e6)
    print(f"\nvalidate: {validates[0].best:.2f} s best, "
          f"{ours_bytes / 1e6 / validates[0].best:,.1f} MB/s")
    print(f"\ntargets: load >= 400 MB/s of payload: {ours_bytes / 1e6 / loads[0].best:,.1f}; "
          f"save >= 200 MB/s: {ours_bytes / 1e6 / saves[0].best:,.1f}")

    # Per byte of the files written or read: how much faster we move data.
    def per_byte(timing: Timing, size: int) -> Timing:
        return Timing(timing.contender, [seconds / size for seconds in timing.seconds])

    comparisons = []
    for title, timings in (("save", saves), ("load", loads)):
        ours = per_byte(timings[0], ours_bytes)
        comparisons.append(Comparison(f"{title} MB/s vs FAISS", ours,
                                      per_byte(timings[1], faiss_bytes), None))
        comparisons.append(Comparison(f"{title} MB/s vs numpy", ours,
                                      per_byte(timings[2], numpy_bytes), None))
        comparisons.append(Comparison(f"{title} wall time vs FAISS", timings[0], timings[1], None))
    print()
    print_ratios(comparisons)
    print("\nours against the bare pipeline over the same files (time ratio; <= 1.5x wanted)")
    for title, timings in (("save", saves), ("load", loads)):
        best = timings[0].best / timings[3].best
        median = timings[0].median / timings[3].median
        record_ratio(f"{title} time / bare pipeline time", best, median,
                     f"<= {TARGET_BARE:g}x", best <= TARGET_BARE)
        print(f"{title}: {best:.2f}x best, {median:.2f}x median "
              f"({'met' if best <= TARGET_BARE else 'MISSED'})")
    for title, timings in (("save", saves), ("load", loads)):
        for timing, size in zip(timings, sizes):
            record_fact(f"{title} MB/s, {timing.contender.name}",
                        {"best": size / 1e6 / timing.best, "median": size / 1e6 / timing.median})
    print(f"\nload average: {os.getloadavg()[0]:.2f}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
