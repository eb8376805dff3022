"""Exact vector search through orrimund_graph.Index against FAISS, USearch and
numpy, side by side in one run, plus filtered and hybrid search, ingest and
concurrent search.

Data: unit-length random vectors of dimension 384 (seeded, so every run sees
the same ones); queries are stored vectors with as much noise again added, so
each has one clear nearest neighbour and nine ordinary ones. Chunk texts are
prose chunks of bench/corpus.py, metadata {"bucket": row % 100} per chunk and
{"year": ...} per document of ten chunks.

Contenders, all on one thread, one query per call, top 10:
- ours: Index(384, metric="cosine", encoding=...).search(q, limit=10), the
  vectors added through Index.add with numpy float32 embeddings;
- FAISS: IndexFlatIP over the same unit vectors (faiss.omp_set_num_threads(1));
- USearch: usearch.index.search(dataset, q, 10, metric, exact=True,
  threads=1) over a dataset of the same encoding: float16; bfloat16 bits
  (uint16 with dtype "bf16"); int8 codes quantised per row as ours are.
  Inner product for the float encodings (unit vectors), cosine for int8,
  whose per-row scales make the inner product of codes no cosine;
- numpy: matrix @ q, then argpartition and a sort of the 10. It runs in a
  worker process started with OPENBLAS_NUM_THREADS=1 and without
  OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE (which some machines set and which
  slow OpenBLAS down); the worker times each call itself and is driven call
  by call from here, so it stays interleaved with the others.

Calls are interleaved round by round (harness.measure); tables give the best
and the median call. Targets are checked on the best calls.

Other figures: the int8 scan of 1,000,000 rows against its stored bytes over
the single-core read bandwidth, measured in this run with numpy streaming
reductions (numpy, like our vector store, asks for huge pages for large
buffers); a metadata filter that keeps 1% of the rows against no filter;
hybrid search against the vector and keyword searches it runs; Index.add
throughput, and the share of it spent converting arguments (timed as an add
whose first document the core rejects, after the whole batch was converted);
queries/s of one and two threads searching one index.

    python bench/vector_search_bench.py           # everything (~3 minutes)
    python bench/vector_search_bench.py --quick   # smaller sizes, for a try-out
"""

from __future__ import annotations

import os

# BLAS threads of this process would spin on the second core while the
# contenders run; nothing timed here uses BLAS (numpy runs in its worker).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import gc
import statistics
import struct
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from importlib.metadata import version
from pathlib import Path

import numpy as np

import harness

DIM = 384
K = 10
SEED = 7
BLOCK_ROWS = 50_000
CHUNKS_PER_DOCUMENT = 10
BUCKETS = 100  # metadata "bucket" = row % BUCKETS; one bucket is 1% of the rows
QUERY_POOL = 256
NOISY_BLAS_VARIABLES = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
PLOT_PATH = Path(__file__).resolve().parent / ".data" / "vector_search_latency.png"

TARGET_FAISS = 1.0  # speed-up over FAISS, f32
TARGET_NUMPY = 1.5  # speed-up over numpy, f32
TARGET_BANDWIDTH = 1.5  # int8 query time at most this times (stored bytes / read bandwidth)
TARGET_FILTER = 20.0  # speed-up of a 1% filter over the unfiltered search
TARGET_HYBRID = 1.2  # hybrid time at most this times (vector + keyword) time
TARGET_CONVERSION = 0.25  # at most this share of Index.add spent converting arguments

HYBRID_QUERIES = (
    "unicode string encoding", "thread lock acquire", "exception traceback frame",
    "dictionary keys and values", "socket timeout connection", "close the file descriptor",
    "regular expression match group", "decimal context precision", "generator yield iterator",
    "subprocess pipe stdout", "datetime timezone offset", "class attribute lookup",
)


# ---- Data ----

def unit_rows(rng: np.random.Generator, count: int) -> np.ndarray:
    rows = rng.standard_normal((count, DIM), dtype=np.float32)
    rows /= np.linalg.norm(rows, axis=1, keepdims=True)
    return rows


def row_blocks(count: int, seed: int):
    """The rows of the seeded data set in blocks: (first row, block)."""
    rng = np.random.default_rng(seed)
    for start in range(0, count, BLOCK_ROWS):
        yield start, unit_rows(rng, min(BLOCK_ROWS, count - start))


def make_matrix(count: int, seed: int) -> np.ndarray:
    matrix = np.empty((count, DIM), dtype=np.float32)
    for start, block in row_blocks(count, seed):
        matrix[start:start + len(block)] = block
    return matrix


def make_queries(matrix: np.ndarray, count: int, seed: int) -> np.ndarray:
    """Stored rows plus noise of the same length, scaled to unit length."""
    rng = np.random.default_rng(seed)
    rows = matrix[rng.integers(0, len(matrix), count)]
    queries = rows + unit_rows(rng, count)
    queries /= np.linalg.norm(queries, axis=1, keepdims=True)
    return queries.astype(np.float32)


def bf16_bits(values: np.ndarray) -> np.ndarray:
    """bfloat16 bit patterns, rounded to nearest even."""
    bits = values.astype(np.float32).view(np.uint32)
    return ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16).astype(np.uint16)


def int8_codes(values: np.ndarray) -> np.ndarray:
    """Per-row int8 codes, as our index quantises: scale = max|x| / 127."""
    values = np.atleast_2d(values)
    scale = np.abs(values).max(axis=1, keepdims=True) / np.float32(127)
    scale[scale == 0] = 1
    return np.clip(np.round(values / scale), -128, 127).astype(np.int8)


def prose_texts() -> list[str]:
    import corpus
    from orrimund_graph import chunk_text
    return [c["text"] for c in chunk_text(corpus.load_prose(), max_characters=240)]


def documents(block: np.ndarray, first_row: int, texts: list[str]) -> list[dict]:
    """Documents of CHUNKS_PER_DOCUMENT consecutive rows each."""
    docs = []
    for start in range(0, len(block), CHUNKS_PER_DOCUMENT):
        first = first_row + start
        docs.append({
            "id": f"doc-{first // CHUNKS_PER_DOCUMENT}",
            "metadata": {"year": 2000 + (first // CHUNKS_PER_DOCUMENT) % 25},
            "chunks": [
                {"text": texts[(first + i) % len(texts)], "embedding": block[start + i],
                 "metadata": {"bucket": (first + i) % BUCKETS}}
                for i in range(min(CHUNKS_PER_DOCUMENT, len(block) - start))
            ],
        })
    return docs


@dataclass
class Built:
    index: object
    row_of_chunk: np.ndarray  # chunk ID -> row of the data set
    add_seconds: float


def build_index(blocks, encoding: str, texts: list[str]) -> Built:
    from orrimund_graph import Index
    index = Index(DIM, metric="cosine", encoding=encoding)
    chunk_ids = []
    seconds = 0.0
    for first_row, block in blocks:
        docs = documents(block, first_row, texts)
        for batch in range(0, len(docs), 500):
            start = time.perf_counter()
            added = index.add(docs[batch:batch + 500])
            seconds += time.perf_counter() - start
            for entry in added:
                chunk_ids.extend(entry["chunk_ids"])
    row_of_chunk = np.empty(max(chunk_ids) + 1, dtype=np.int64)
    row_of_chunk[np.array(chunk_ids)] = np.arange(len(chunk_ids))
    return Built(index, row_of_chunk, seconds)


# ---- numpy worker ----

def numpy_top_k(matrix: np.ndarray, query: np.ndarray, k: int) -> np.ndarray:
    scores = matrix @ query
    part = np.argpartition(scores, len(scores) - k)[-k:]
    return part[np.argsort(-scores[part], kind="stable")]


def numpy_worker(count: int, seed: int) -> None:
    """Serves numpy searches over the first rows of the data set: reads (rows,
    query), answers (seconds, ids). Started by NumpyWorker."""
    matrix = make_matrix(count, seed)
    source, sink = sys.stdin.buffer, sys.stdout.buffer
    sink.write(b"ready")
    sink.flush()
    request = 8 + 4 * DIM
    while True:
        message = source.read(request)
        if len(message) < request:
            return
        rows = struct.unpack_from("<q", message)[0]
        query = np.frombuffer(message, dtype=np.float32, count=DIM, offset=8)
        gc.disable()
        start = time.perf_counter()
        ids = numpy_top_k(matrix[:rows], query, K)
        elapsed = time.perf_counter() - start
        gc.enable()
        sink.write(struct.pack("<d", elapsed) + ids.astype(np.int64).tobytes())
        sink.flush()


class NumpyWorker:
    def __init__(self, count: int, seed: int):
        environment = {k: v for k, v in os.environ.items() if k not in NOISY_BLAS_VARIABLES}
        environment.update(OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
        self.process = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--numpy-worker", str(count), str(seed)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=environment)
        if self.process.stdout.read(5) != b"ready":
            raise SystemExit("the numpy worker did not start")
        self.seconds: list[float] = []  # the worker's own timing of each call

    def search(self, rows: int, query: np.ndarray) -> np.ndarray:
        self.process.stdin.write(struct.pack("<q", rows) + query.astype(np.float32).tobytes())
        self.process.stdin.flush()
        answer = self.process.stdout.read(8 + 8 * K)
        self.seconds.append(struct.unpack_from("<d", answer)[0])
        return np.frombuffer(answer, dtype=np.int64, offset=8)

    def close(self) -> None:
        self.process.stdin.close()
        self.process.wait()


# ---- Timing and reporting ----

class QueryCycle:
    """make_input for harness.measure: the next query index of the pool."""

    def __init__(self, count: int):
        self.count, self.next = count, 0

    def __call__(self) -> int:
        self.next = (self.next + 1) % self.count
        return self.next


def measure(contenders, make_input, workers=(), budget=1.5, max_rounds=80):
    import harness
    for worker in workers:
        worker.seconds.clear()
    timings = harness.measure(contenders, make_input, min_rounds=5, max_rounds=max_rounds,
                              budget_seconds=budget)
    # A worker's calls are timed where they run, without the pipe.
    for timing in timings:
        for worker in workers:
            if getattr(timing.contender, "worker", None) is worker:
                timing.seconds = list(worker.seconds)
    return timings


def contender(name, run, worker=None):
    import harness
    c = harness.Contender(name, run)
    c.worker = worker
    return c


def table(header: list[str], rows: list[list[str]]) -> None:
    widths = [max(len(r[i]) for r in [header] + rows) for i in range(len(header))]

    def line(row):
        return "  ".join([row[0].ljust(widths[0])] +
                         [c.rjust(w) for c, w in zip(row[1:], widths[1:])]).rstrip()

    print("\n".join([line(header), "  ".join("-" * w for w in widths)] + [line(r) for r in rows]))


def print_latency(timings, unit_per_call: float = 1.0, unit: str = "queries") -> None:
    rows = []
    for t in timings:
        rows.append([t.contender.name, f"{t.best * 1e3:,.3f}", f"{t.median * 1e3:,.3f}",
                     f"{unit_per_call / t.best:,.1f}", f"{unit_per_call / t.median:,.1f}",
                     str(len(t.seconds))])
    table(["contender", "best ms", "median ms", f"best {unit}/s", f"median {unit}/s", "calls"],
          rows)


class Summary:
    """The closing table: each figure against its peer or reference."""

    def __init__(self):
        self.rows: list[list[str]] = []

    def add(self, label: str, best: float, median: float, target: str = "",
            met: bool | None = None, unit: str = "x") -> None:
        verdict = "" if met is None else ("met" if met else "MISSED")
        harness.record_ratio(label, best, median, target, met, unit)
        if unit == "%":
            cells = [f"{best:.1%}", f"{median:.1%}"]
        else:
            cells = [f"{best:,.2f}x", f"{median:,.2f}x"]
        self.rows.append([label, *cells, target, verdict])

    def speed_up(self, label: str, ours, peer, target: float | None = None) -> None:
        best, median = peer.best / ours.best, peer.median / ours.median
        self.add(label, best, median, f">= {target:g}x" if target else "",
                 None if target is None else best >= target)

    def print(self) -> None:
        table(["figure", "best", "median", "target", ""], self.rows)


def agreement(ours_ids: list[np.ndarray], peer_ids: list[np.ndarray]) -> str:
    same_order = sum(np.array_equal(a, b) for a, b in zip(ours_ids, peer_ids))
    overlap = statistics.mean(len(set(a.tolist()) & set(b.tolist())) / K
                              for a, b in zip(ours_ids, peer_ids))
    return (f"{same_order}/{len(ours_ids)} identical top-{K} lists, "
            f"mean top-{K} overlap {overlap:.1%}")


def ours_rows(built: Built, query: np.ndarray, **kwargs) -> np.ndarray:
    hits = built.index.search(query, limit=K, **kwargs)
    return built.row_of_chunk[[h["chunk_id"] for h in hits]]


# ---- Sections ----

def section(title: str) -> None:
    print(f"\n-- {title}\n", flush=True)


def read_bandwidth(seconds: float = 3.0) -> tuple[float, float]:
    """Single-core streaming read in GB/s (best, median), from numpy
    reductions over 512 MiB: the fastest of a float32 sum, an int64 sum and a
    bitwise-or reduction in each round. numpy asks for huge pages for large
    arrays, as our vector store does."""
    data = np.ones((512 << 20) // 4, dtype=np.float32)
    probes = (lambda: data.sum(), lambda: data.view(np.int64).sum(),
              lambda: np.bitwise_or.reduce(data.view(np.uint64)))
    rates = []
    deadline = time.perf_counter() + seconds
    while len(rates) < 3 or time.perf_counter() < deadline:
        best = min(timed(p) for p in probes)
        rates.append(data.nbytes / best / 1e9)
    return max(rates), statistics.median(rates)


def timed(call) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def concurrent_rate(index, queries: np.ndarray, threads: int, per_thread: int) -> float:
    """Queries/s of `threads` threads each searching `per_thread` queries."""
    barrier = threading.Barrier(threads + 1)

    def work(offset: int) -> None:
        barrier.wait()
        for i in range(per_thread):
            index.search(queries[(offset + i) % len(queries)], limit=K)

    workers = [threading.Thread(target=work, args=(t * per_thread,)) for t in range(threads)]
    for w in workers:
        w.start()
    barrier.wait()
    start = time.perf_counter()
    for w in workers:
        w.join()
    return threads * per_thread / (time.perf_counter() - start)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller sizes, fewer calls")
    parser.add_argument("--no-plot", action="store_true", help="skip the latency plot")
    args = parser.parse_args()
    rows_count = 50_000 if args.quick else 200_000
    large_count = 200_000 if args.quick else 1_000_000
    plot_sizes = [rows_count // 8, rows_count // 4, rows_count // 2, rows_count]

    import faiss
    import usearch
    from usearch.index import search as usearch_search

    faiss.omp_set_num_threads(1)
    summary = Summary()
    noisy = {k: os.environ[k] for k in NOISY_BLAS_VARIABLES if k in os.environ}
    print(f"{rows_count:,} x {DIM} unit vectors, cosine, top {K}, one query per call, one thread")
    print(f"peers: faiss-cpu {version('faiss-cpu')}, usearch {usearch.__version__}, "
          f"numpy {np.__version__} (in a worker, OPENBLAS_NUM_THREADS=1"
          + (f"; this shell's {noisy} left out of it" if noisy else "") + ")")

    bandwidth_at_start = read_bandwidth()
    worker = NumpyWorker(rows_count, SEED)  # builds its copy while we build ours
    texts = prose_texts()
    matrix = make_matrix(rows_count, SEED)
    queries = make_queries(matrix, QUERY_POOL, SEED + 1)
    blocks = [(start, matrix[start:start + BLOCK_ROWS]) for start in range(0, rows_count, BLOCK_ROWS)]
    built = {}
    for encoding in ("f32", "f16", "bf16", "i8"):
        built[encoding] = build_index(blocks, encoding, texts)
    build_rates = {e: rows_count / b.add_seconds for e, b in built.items()}

    flat = faiss.IndexFlatIP(DIM)
    flat.add(matrix)
    datasets = {
        "f16": (matrix.astype(np.float16), queries.astype(np.float16), "ip", None),
        "bf16": (bf16_bits(matrix), bf16_bits(queries), "ip", "bf16"),
        "i8": (int8_codes(matrix), int8_codes(queries), "cos", None),
    }

    def faiss_rows(q):
        return flat.search(q[None, :], K)[1][0]

    def usearch_rows(encoding, i):
        data, encoded, metric, dtype = datasets[encoding]
        return usearch_search(data, encoded[i], K, metric, exact=True, threads=1,
                              dtype=dtype).keys

    # -- f32 against FAISS and numpy
    section(f"f32, {rows_count:,} rows: ours vs FAISS IndexFlatIP vs numpy")
    cycle = QueryCycle(QUERY_POOL)
    f32 = measure([
        contender("ours f32", lambda i: built["f32"].index.search(queries[i], limit=K)),
        contender("FAISS IndexFlatIP", lambda i: faiss_rows(queries[i])),
        contender("numpy matmul + argpartition", lambda i: worker.search(rows_count, queries[i]),
                  worker),
    ], cycle, workers=[worker])
    print_latency(f32)
    sample = range(0, QUERY_POOL, 2)
    ours_f32 = [ours_rows(built["f32"], queries[i]) for i in sample]
    faiss_ids = [faiss_rows(queries[i]) for i in sample]
    numpy_ids = [worker.search(rows_count, queries[i]) for i in sample]
    print(f"\nagreement, ours f32 vs FAISS: {agreement(ours_f32, faiss_ids)}")
    print(f"agreement, ours f32 vs numpy: {agreement(ours_f32, numpy_ids)}")
    f32_floor = rows_count * DIM * 4 / (bandwidth_at_start[0] * 1e9)
    print(f"f32 rows / single-core read bandwidth ({bandwidth_at_start[0]:.1f} GB/s, see the "
          f"int8 section): {f32_floor * 1e3:.2f} ms per query; ours "
          f"{f32[0].best / f32_floor:.2f}x, FAISS {f32[1].best / f32_floor:.2f}x, "
          f"numpy {f32[2].best / f32_floor:.2f}x of that (best calls)")
    summary.speed_up("f32: ours vs FAISS (queries/s)", f32[0], f32[1], TARGET_FAISS)
    summary.speed_up("f32: ours vs numpy, 1 thread (queries/s)", f32[0], f32[2], TARGET_NUMPY)
    summary.add("f32: query time / (bytes / bandwidth)", f32[0].best / f32_floor,
                f32[0].median / f32_floor)

    # -- f16, bf16, int8 against USearch
    section(f"f16, bf16, int8, {rows_count:,} rows: ours vs USearch exact search, same encoding")
    cycle = QueryCycle(QUERY_POOL)
    lineup = []
    for encoding in ("f16", "bf16", "i8"):
        lineup.append(contender(f"ours {encoding}",
                                lambda i, e=encoding: built[e].index.search(queries[i], limit=K)))
        lineup.append(contender(f"USearch {encoding} ({datasets[encoding][2]})",
                                lambda i, e=encoding: usearch_rows(e, i)))
    encoded = measure(lineup, cycle)
    print_latency(encoded)
    print()
    for n, encoding in enumerate(("f16", "bf16", "i8")):
        ours_ids = [ours_rows(built[encoding], queries[i]) for i in sample]
        peer_ids = [usearch_rows(encoding, i) for i in sample]
        print(f"agreement, ours {encoding} vs USearch {encoding}: {agreement(ours_ids, peer_ids)};"
              f" vs FAISS f32: {agreement(ours_ids, faiss_ids)}")
        summary.speed_up(f"{encoding}: ours vs USearch exact (queries/s)", encoded[2 * n],
                         encoded[2 * n + 1])

    # -- filtered search, 1% of the rows
    section(f"filter selecting 1% of {rows_count:,} rows: where {{'bucket': 7}}")
    where = {"bucket": 7}
    cycle = QueryCycle(QUERY_POOL)
    filtered = measure([
        contender("ours f32, unfiltered", lambda i: built["f32"].index.search(queries[i], limit=K)),
        contender("ours f32, 1% filter",
                  lambda i: built["f32"].index.search(queries[i], limit=K, where=where)),
        contender("ours i8, unfiltered", lambda i: built["i8"].index.search(queries[i], limit=K)),
        contender("ours i8, 1% filter",
                  lambda i: built["i8"].index.search(queries[i], limit=K, where=where)),
    ], cycle)
    print_latency(filtered)
    members = np.arange(7, rows_count, BUCKETS)
    expected = [members[numpy_top_k(matrix[members], queries[i], K)] for i in sample]
    got = [ours_rows(built["f32"], queries[i], where=where) for i in sample]
    print(f"\nagreement, ours filtered f32 vs numpy over the bucket's rows: "
          f"{agreement(got, expected)}")
    summary.speed_up("f32: 1% filter vs unfiltered", filtered[1], filtered[0], TARGET_FILTER)
    summary.speed_up("i8: 1% filter vs unfiltered", filtered[3], filtered[2], TARGET_FILTER)

    # -- hybrid
    section(f"hybrid search, f32, {rows_count:,} rows: hybrid vs its two searches")
    index = built["f32"].index
    hybrid_inputs = [(HYBRID_QUERIES[i % len(HYBRID_QUERIES)], queries[i])
                     for i in range(QUERY_POOL)]
    cycle = QueryCycle(QUERY_POOL)

    def both(i):
        text, q = hybrid_inputs[i]
        return (index.search(q, limit=50), index.keyword_search(text, limit=50))

    hybrid = measure([
        contender("hybrid_search (limit 10, 50 + 50 candidates)",
                  lambda i: index.hybrid_search(*hybrid_inputs[i], limit=K)),
        contender("search (limit 50) + keyword_search (limit 50)", both),
        contender("keyword_search alone (limit 50)",
                  lambda i: index.keyword_search(hybrid_inputs[i][0], limit=50)),
    ], cycle)
    print_latency(hybrid)
    ratio_best = hybrid[0].best / hybrid[1].best
    ratio_median = hybrid[0].median / hybrid[1].median
    summary.add("hybrid time / (vector + keyword) time", ratio_best, ratio_median,
                f"<= {TARGET_HYBRID:g}x", ratio_best <= TARGET_HYBRID)

    # -- ingest
    ingest_rows = 20_000
    section(f"ingest: Index.add of {ingest_rows // CHUNKS_PER_DOCUMENT:,} documents x "
            f"{CHUNKS_PER_DOCUMENT} chunks, numpy float32 embeddings, f32 cosine")
    from orrimund_graph import Index, InvalidIdentityError
    ingest_docs = documents(matrix[:ingest_rows], 0, texts)
    # The same batch whose first document has an empty ID: Index.add converts
    # the whole batch, then the core rejects that first document before it
    # writes anything, so the call costs the conversion alone.
    rejected_docs = [dict(ingest_docs[0], id="")] + ingest_docs[1:]

    def fresh_index():
        return Index(DIM, metric="cosine", encoding="f32")

    def convert_only(index):
        try:
            index.add(rejected_docs)
        except InvalidIdentityError:
            return
        raise AssertionError("the batch with an empty ID was accepted")

    ingest = measure([
        contender("Index.add, whole batch", lambda index: index.add(ingest_docs)),
        contender("Index.add, conversion only", convert_only),
    ], fresh_index, budget=4.0, max_rounds=12)
    print_latency(ingest, ingest_rows, "chunks")
    share_best = ingest[1].best / ingest[0].best
    share_median = ingest[1].median / ingest[0].median
    print(f"\nbuilding the {rows_count:,}-row indexes above, in batches of 500 documents: " +
          ", ".join(f"{e} {r:,.0f} chunks/s" for e, r in build_rates.items()))
    summary.add("ingest: share of Index.add spent converting arguments", share_best,
                share_median, f"<= {TARGET_CONVERSION:.0%}", share_best <= TARGET_CONVERSION,
                unit="%")

    # -- concurrency
    section(f"concurrent search, {rows_count:,} rows: threads sharing one index")
    print("load average before: {:.2f} {:.2f} {:.2f} (a second core busy with other work "
          "leaves nothing to scale onto)\n".format(*os.getloadavg()))
    rows = []
    rates = {}
    for encoding in ("f32", "i8"):
        per_thread = 40 if encoding == "f32" else 120
        for threads in (1, 2):
            rates[encoding, threads] = []
        for round_index in range(4):
            for threads in ((1, 2) if round_index % 2 == 0 else (2, 1)):
                rates[encoding, threads].append(
                    concurrent_rate(built[encoding].index, queries, threads, per_thread))
        for threads in (1, 2):
            r = rates[encoding, threads]
            rows.append([f"ours {encoding}, {threads} thread{'s' if threads > 1 else ''}",
                         f"{max(r):,.1f}", f"{statistics.median(r):,.1f}", str(len(r))])
        best = max(rates[encoding, 2]) / max(rates[encoding, 1])
        median = statistics.median(rates[encoding, 2]) / statistics.median(rates[encoding, 1])
        summary.add(f"{encoding}: 2 threads vs 1 thread (queries/s)", best, median)
    table(["contender", "best queries/s", "median queries/s", "rounds"], rows)

    # -- latency against corpus size
    if not args.no_plot:
        section("latency against corpus size (best call, ms)")
        small = {}
        for size in plot_sizes[:-1]:
            small[size] = {e: build_index([(s, b[:size - s]) for s, b in blocks if s < size],
                                          e, texts) for e in ("f32", "i8")}
        small[rows_count] = {e: built[e] for e in ("f32", "i8")}
        flats = {}
        for size in plot_sizes:
            flats[size] = faiss.IndexFlatIP(DIM)
            flats[size].add(matrix[:size])
        i8_data = datasets["i8"][0]
        i8_queries = datasets["i8"][1]
        series = {name: [] for name in ("ours f32", "FAISS f32", "numpy f32", "ours i8",
                                        "USearch i8")}
        for size in plot_sizes:
            cycle = QueryCycle(QUERY_POOL)
            timings = measure([
                contender("ours f32", lambda i, s=size: small[s]["f32"].index.search(
                    queries[i], limit=K)),
                contender("FAISS f32", lambda i, s=size: flats[s].search(queries[i][None, :], K)),
                contender("numpy f32", lambda i, s=size: worker.search(s, queries[i]), worker),
                contender("ours i8", lambda i, s=size: small[s]["i8"].index.search(
                    queries[i], limit=K)),
                contender("USearch i8", lambda i, s=size: usearch_search(
                    i8_data[:s], i8_queries[i], K, "cos", exact=True, threads=1).keys),
            ], cycle, workers=[worker], budget=0.5, max_rounds=40)
            for t in timings:
                series[t.contender.name].append(t.best * 1e3)
                harness.record_point("vector latency (ms)", t.contender.name, size,
                                     t.best * 1e3)
                if "numpy" not in t.contender.name:
                    row_bytes = DIM * 4 if "f32" in t.contender.name else DIM + 4
                    harness.record_point("scan GB/s", t.contender.name, size,
                                         size * row_bytes / t.best / 1e9)
        table(["rows"] + list(series),
              [[f"{size:,}"] + [f"{series[n][j]:.3f}" for n in series]
               for j, size in enumerate(plot_sizes)])
        try:
            write_plot(plot_sizes, series)
            print(f"\nplot: {os.path.relpath(PLOT_PATH)}")
        except ImportError:
            print("\n(matplotlib is not installed: no plot)")
        del small, flats
    worker.close()
    del built, flat, datasets, blocks

    # -- int8 at a million rows against the memory read bandwidth
    section(f"int8, {large_count:,} rows: query time vs stored bytes / read bandwidth")
    large = build_index(row_blocks(large_count, SEED + 2), "i8", texts)
    large_queries = make_queries(matrix, QUERY_POOL, SEED + 3)  # no neighbour: rows differ
    stored_bytes = large_count * (DIM + 4)  # codes and one scale per row
    bandwidth_before = read_bandwidth()
    cycle = QueryCycle(QUERY_POOL)
    scan = measure([
        contender("ours i8", lambda i: large.index.search(large_queries[i], limit=K)),
        contender("ours i8, 1% filter",
                  lambda i: large.index.search(large_queries[i], limit=K, where=where)),
    ], cycle, budget=3.0)
    bandwidth_after = read_bandwidth()
    print_latency(scan)
    bandwidth = max(bandwidth_at_start[0], bandwidth_before[0], bandwidth_after[0])
    ideal = stored_bytes / (bandwidth * 1e9)
    probes = (bandwidth_at_start, bandwidth_before, bandwidth_after)
    print(f"\nsingle-core read bandwidth (numpy streaming reductions over 512 MiB; at the "
          f"start, before and after this section): best "
          + " / ".join(f"{p[0]:.1f}" for p in probes) + " GB/s, median "
          + " / ".join(f"{p[1]:.1f}" for p in probes) + " GB/s; the largest is used")
    print(f"stored: {stored_bytes / 1e6:,.0f} MB of codes and scales; at {bandwidth:.1f} GB/s "
          f"that is {ideal * 1e3:.2f} ms; ours scans at {stored_bytes / scan[0].best / 1e9:.1f} "
          f"GB/s (best call); built at {large_count / large.add_seconds:,.0f} chunks/s")
    harness.record_fact("read GB/s, one core (numpy reductions)", bandwidth)
    harness.record_point("scan GB/s", "ours i8", large_count, stored_bytes / scan[0].best / 1e9)
    summary.add(f"i8 {large_count // 1_000_000}M rows: query time / (bytes / bandwidth)",
                scan[0].best / ideal, scan[0].median / ideal, f"<= {TARGET_BANDWIDTH:g}x",
                scan[0].best / ideal <= TARGET_BANDWIDTH)
    summary.speed_up(f"i8 {large_count // 1_000_000}M rows: 1% filter vs unfiltered", scan[1],
                     scan[0], TARGET_FILTER)

    section("summary (ratios > 1 mean ours is faster, except where the target says <=)")
    summary.print()


def write_plot(sizes: list[int], series: dict[str, list[float]]) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    figure, axes = plt.subplots(figsize=(7, 4.5))
    for name, values in series.items():
        axes.plot(sizes, values, marker="o", label=name,
                  linestyle="-" if name.startswith("ours") else "--")
    axes.set_xlabel(f"rows (dimension {DIM})")
    axes.set_ylabel(f"best time of one top-{K} query (ms)")
    axes.set_title("Exact search, one thread")
    axes.grid(True, alpha=0.3)
    axes.legend()
    figure.tight_layout()
    PLOT_PATH.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(PLOT_PATH, dpi=120)
    plt.close(figure)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--numpy-worker":
        numpy_worker(int(sys.argv[2]), int(sys.argv[3]))
    else:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        main()
