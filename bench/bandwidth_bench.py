"""Streaming read bandwidth of this machine, on one core and on two: the
ceiling that a full scan of stored vectors can reach, and the line in the
report's scan plot.

Each thread sums its own 512 MiB buffer with numpy reductions (a float32
sum, an int64 sum and a bitwise-or reduction; the fastest counts), which
release the interpreter lock, so two threads read in parallel. numpy asks
for huge pages for large buffers, as our vector store does.

    python bench/bandwidth_bench.py
"""

from __future__ import annotations

import os
import platform
import statistics
import threading
import time

import numpy as np

import harness

BUFFER_BYTES = 512 << 20
SECONDS = 3.0


def fastest_pass(data: np.ndarray) -> float:
    probes = (lambda: data.sum(), lambda: data.view(np.int64).sum(),
              lambda: np.bitwise_or.reduce(data.view(np.uint64)))
    best = float("inf")
    for probe in probes:
        start = time.perf_counter()
        probe()
        best = min(best, time.perf_counter() - start)
    return best


def read_rates(threads: int) -> list[float]:
    """GB/s of `threads` threads reading their buffers at once, per round."""
    buffers = [np.ones(BUFFER_BYTES // 4, dtype=np.float32) for _ in range(threads)]
    rates = []
    deadline = time.perf_counter() + SECONDS
    while len(rates) < 3 or time.perf_counter() < deadline:
        barrier = threading.Barrier(threads)
        seconds = [0.0] * threads

        def work(i: int) -> None:
            barrier.wait()
            seconds[i] = fastest_pass(buffers[i])

        workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        rates.append(threads * BUFFER_BYTES / max(seconds) / 1e9)
    return rates


def cpu_facts() -> tuple[str, list[str]]:
    model, flags = platform.processor() or "unknown", []
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as cpuinfo:
            for line in cpuinfo:
                key, _, value = line.partition(":")
                if key.strip() == "model name":
                    model = value.strip()
                elif key.strip() == "flags":
                    flags = value.split()
                    break
    except OSError:
        pass
    return model, flags


def main() -> None:
    model, flags = cpu_facts()
    wanted = ("avx2", "fma", "f16c", "avx512f", "avx512bw", "avx512_vnni", "avx512_bf16",
              "avx512_fp16", "sha_ni")
    harness.record_fact("cpu model", model)
    harness.record_fact("cpu flags", [f for f in wanted if f in flags])
    harness.record_fact("logical cpus", os.cpu_count())
    print(f"cpu: {model}; {os.cpu_count()} logical cpus; flags of interest: "
          + " ".join(f for f in wanted if f in flags))
    for threads in (1, 2):
        rates = read_rates(threads)
        best, median = max(rates), statistics.median(rates)
        harness.record_fact(f"read GB/s, {threads} core{'s' if threads > 1 else ''}",
                            {"best": best, "median": median})
        print(f"streaming read, {threads} thread{'s' if threads > 1 else ''}: "
              f"best {best:.1f} GB/s, median {median:.1f} GB/s over {len(rates)} rounds")


if __name__ == "__main__":
    main()
