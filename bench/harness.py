"""Timing and reporting shared by the benchmarks.

Contenders run interleaved, one call each per round in a rotating order, so a
burst of load from other processes hits all of them alike. Each call gets a
fresh input from `make_input` (built outside the timed region) and runs with
the garbage collector paused, as timeit does. A contender that has had
`min_rounds` calls stops once its calls add up to `budget_seconds`, so slow
peers do not stretch the run; fast ones get up to `max_rounds` calls.

Figures worth keeping are also recorded (`record_ratio`, `record_point`,
`record_fact`; `print_ratios` records its rows) and written at exit to
bench/results/NAME.json, from which bench/report.py writes the report.
"""

from __future__ import annotations

import atexit
import gc
import importlib
import json
import os
import statistics
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable

RESULTS_DIR = Path(__file__).resolve().parent / "results"
_recorded: dict[str, Any] = {"ratios": [], "points": [], "facts": {}}


def benchmark_name() -> str:
    """This benchmark's name, or BENCH_RESULTS_NAME for a second run of it
    (at another size, say) whose figures are kept beside the first's."""
    return os.environ.get("BENCH_RESULTS_NAME") or Path(sys.argv[0]).stem.removesuffix("_bench")


def record_ratio(label: str, best: float, median: float, target: str = "",
                 met: bool | None = None, unit: str = "x") -> None:
    """A figure of the report's table for this benchmark: a ratio (or a
    share, unit "%") by best and by median call, and its target if any."""
    _recorded["ratios"].append({"label": label, "best": best, "median": median,
                                "target": target, "met": met, "unit": unit})


def record_point(plot: str, series: str, x: float, y: float) -> None:
    """One point of a line in one of the report's plots."""
    _recorded["points"].append({"plot": plot, "series": series, "x": x, "y": y})


def record_fact(key: str, value: Any) -> None:
    """A named figure (JSON-serialisable) for the report."""
    _recorded["facts"][key] = value


@atexit.register
def _write_recorded() -> None:
    if not any(_recorded.values()):
        return
    RESULTS_DIR.mkdir(exist_ok=True)
    path = RESULTS_DIR / f"{benchmark_name()}.json"
    command = " ".join(["python", f"bench/{Path(sys.argv[0]).name}", *sys.argv[1:]])
    path.write_text(json.dumps({"benchmark": benchmark_name(), "command": command,
                                "written": time.time(), **_recorded}, indent=1) + "\n")


@dataclass
class Contender:
    name: str
    run: Callable[[Any], Any]
    # Summarises the result of a call for the table (for example a chunk count).
    describe: Callable[[Any], str] = lambda result: ""


@dataclass
class Timing:
    contender: Contender
    seconds: list[float] = field(default_factory=list)
    note: str = ""

    @property
    def best(self) -> float:
        return min(self.seconds)

    @property
    def median(self) -> float:
        return statistics.median(self.seconds)


def measure(
    contenders: list[Contender],
    make_input: Callable[[], Any],
    *,
    min_rounds: int = 3,
    max_rounds: int = 15,
    budget_seconds: float = 5.0,
) -> list[Timing]:
    timings = [Timing(c) for c in contenders]
    for round_index in range(max_rounds):
        shift = round_index % len(timings)
        for timing in timings[shift:] + timings[:shift]:
            if len(timing.seconds) >= min_rounds and sum(timing.seconds) >= budget_seconds:
                continue
            argument = make_input()
            gc.collect()
            gc.disable()
            try:
                start = time.perf_counter()
                result = timing.contender.run(argument)
                elapsed = time.perf_counter() - start
            finally:
                gc.enable()
            if not timing.seconds:
                timing.note = timing.contender.describe(result)
            timing.seconds.append(elapsed)
            del result, argument
    return timings


def _format_table(header: list[str], rows: list[list[str]]) -> str:
    widths = [max(len(row[i]) for row in [header] + rows) for i in range(len(header))]
    # First column left-aligned, the others right-aligned.
    def line(row: list[str]) -> str:
        cells = [row[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(row[1:], widths[1:])]
        return "  ".join(cells).rstrip()

    rule = "  ".join("-" * w for w in widths)
    return "\n".join([line(header), rule] + [line(row) for row in rows])


def print_throughput(timings: list[Timing], megabytes: float, note_header: str = "",
                     unit: str = "MB") -> None:
    """One row per contender: units per second (MB/s unless told) of its best
    and median call, and its note. `megabytes` is the amount one call handles,
    in `unit`s."""
    header = ["contender", f"best {unit}/s", f"median {unit}/s", "runs"]
    if note_header:
        header.append(note_header)
    rows = []
    for t in timings:
        row = [t.contender.name, f"{megabytes / t.best:,.1f}", f"{megabytes / t.median:,.1f}",
               str(len(t.seconds))]
        if note_header:
            row.append(t.note)
        rows.append(row)
    print(_format_table(header, rows))


@dataclass
class Comparison:
    label: str
    ours: Timing
    peer: Timing
    target: float | None  # the wanted minimum of peer time / our time, if any


def print_ratios(comparisons: list[Comparison]) -> None:
    """Speed-up of ours over each peer, by best and by median call; a target
    counts as met when the best calls reach it."""
    header = ["speed-up", "best", "median", "target", ""]
    rows = []
    for c in comparisons:
        best = c.peer.best / c.ours.best
        median = c.peer.median / c.ours.median
        if c.target is None:
            target, verdict = "", ""
        else:
            target, verdict = f">= {c.target:g}x", "met" if best >= c.target else "MISSED"
        record_ratio(c.label, best, median, target,
                     None if c.target is None else best >= c.target)
        rows.append([c.label, f"{best:,.2f}x", f"{median:,.2f}x", target, verdict])
    print(_format_table(header, rows))


def import_bench_extension():
    """The benchmark extension (bench/ext), which reaches parts of the core
    that the package does not expose yet. scripts/bench builds it and passes
    its directory in ORRIMUND_BENCH_MODULE_DIR."""
    default = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "build",
                           "bench", "bench")
    directory = os.environ.get("ORRIMUND_BENCH_MODULE_DIR", os.path.normpath(default))
    if directory not in sys.path:
        sys.path.insert(0, directory)
    try:
        return importlib.import_module("orrimund_bench_ext")
    except ImportError as error:
        raise SystemExit(f"orrimund_bench_ext is not built in {directory} "
                         f"(scripts/bench builds it): {error}") from error
