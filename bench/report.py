"""Writes bench/results/REPORT.md and its plots from the figures that the
benchmarks recorded in bench/results/*.json (see harness.record_*).
scripts/bench runs it after the benchmarks; it can be run again by itself.

    python bench/report.py
"""

from __future__ import annotations

import json
import platform
import re
import time
from pathlib import Path
from typing import Any

import harness

RESULTS = harness.RESULTS_DIR
PLOTS = RESULTS / "plots"

# The order of the report's sections; benchmarks not named here follow.
AREAS = {
    "bandwidth": "Machine",
    "vector_search": "Vector search",
    "batch_search": "Batch vector search",
    "scale": "Exact search at scale",
    "bm25": "Keyword search (BM25)",
    "persistence": "Index save and load",
    "retrieval_ingest": "Ingest",
    "graph": "Graph queries",
    "graph_small": "Graph queries at a tenth of the size",
    "graph_scoped": "Graph-scoped search",
    "graph_persistence": "Graph save and load",
    "public_surface": "Public classes against the engine",
    "chunk_text": "Text chunker",
}


def load_results() -> dict[str, dict[str, Any]]:
    results = {}
    for path in sorted(RESULTS.glob("*.json")):
        data = json.loads(path.read_text())
        results[data["benchmark"]] = data
    return results


def cell(value: Any, unit: str) -> str:
    if isinstance(value, str):
        return value
    if unit == "%":
        return f"{value:.1%}"
    return f"{value:,.2f}x"


def markdown_table(header: list[str], rows: list[list[str]]) -> list[str]:
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return lines


def slug(name: str) -> str:
    return re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-")


def write_plot(name: str, points: list[dict], bandwidth: dict[str, float]) -> Path | None:
    try:
        import matplotlib
    except ImportError:
        return None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    series: dict[str, list[tuple[float, float]]] = {}
    for point in points:
        series.setdefault(point["series"], []).append((point["x"], point["y"]))
    figure, axes = plt.subplots(figsize=(7, 4.5))
    for label, values in sorted(series.items()):
        values.sort()
        xs, ys = zip(*values)
        axes.plot(xs, ys, marker="o", label=label,
                  linestyle="-" if label.startswith("ours") else "--")
    axes.set_xscale("log")
    if name.startswith("scan"):
        for label, rate in bandwidth.items():
            axes.axhline(rate, color="grey", linestyle=":", linewidth=1)
            axes.annotate(f"read bandwidth, {label}", (axes.get_xlim()[0], rate),
                          fontsize=8, va="bottom")
        axes.set_ylim(bottom=0)
    else:
        axes.set_yscale("log")
    axes.set_xlabel("corpus size (chunks, papers or rows)")
    axes.set_ylabel(name)
    axes.set_title(name)
    axes.grid(True, which="both", alpha=0.3)
    axes.legend(fontsize=8)
    figure.tight_layout()
    PLOTS.mkdir(parents=True, exist_ok=True)
    path = PLOTS / f"{slug(name)}.png"
    figure.savefig(path, dpi=110)
    plt.close(figure)
    return path


def machine_section(results: dict[str, dict[str, Any]]) -> tuple[list[str], dict[str, float]]:
    facts = results.get("bandwidth", {}).get("facts", {})
    lines = ["## Machine", ""]
    lines.append(f"- CPU: {facts.get('cpu model', platform.processor() or 'unknown')}, "
                 f"{facts.get('logical cpus', '?')} logical CPUs; flags of interest: "
                 f"{' '.join(facts.get('cpu flags', [])) or 'not recorded'}")
    lines.append(f"- Python {platform.python_version()} on {platform.system()} "
                 f"{platform.release()}")
    bandwidth = {}
    for cores in ("1 core", "2 cores"):
        rate = facts.get(f"read GB/s, {cores}")
        if rate:
            bandwidth[cores] = rate["best"]
            lines.append(f"- Streaming read bandwidth, {cores}: best {rate['best']:.1f} GB/s, "
                         f"median {rate['median']:.1f} GB/s (numpy reductions, "
                         f"bench/bandwidth_bench.py)")
    lines.append("")
    return lines, bandwidth


def scale_section(facts: dict[str, Any]) -> list[str]:
    table = facts.get("scale table")
    if not table:
        return []
    rows = [[r["encoding"], f"{r['rows']:,}", f"{r['resident_bytes'] / 2**30:.2f} GiB",
             f"{r['resident_bytes'] / r['rows']:,.0f}", f"{r['best_ms']:.2f}",
             f"{r['median_ms']:.2f}"] for r in table]
    return markdown_table(["encoding", "chunks (384-d)", "resident memory", "bytes/chunk",
                           "best ms/query", "median ms/query"], rows) + [""]


def main() -> None:
    results = load_results()
    lines = ["# Benchmark report", "",
             f"Written by `make bench` (bench/report.py) on "
             f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, from the figures in "
             "bench/results/*.json. Every ratio compares calls interleaved in one run on "
             "this machine; above 1 means ours is faster, except where a target reads "
             "`<=`. Best is the best call of each side, median the median call.", ""]
    machine, bandwidth = machine_section(results)
    lines += machine

    points: dict[str, list[dict]] = {}
    order = [name for name in AREAS if name in results and name != "bandwidth"]
    order += [name for name in results if name not in AREAS]
    for name in order:
        data = results[name]
        for point in data.get("points", []):
            points.setdefault(point["plot"], []).append(point)
        ratios = data.get("ratios", [])
        scale = scale_section(data.get("facts", {}))
        rates = [[key, f"{value['best']:,.1f}", f"{value['median']:,.1f}"]
                 for key, value in data.get("facts", {}).items()
                 if isinstance(value, dict) and set(value) == {"best", "median"}]
        if not ratios and not scale and not rates:
            continue
        written = time.strftime("%Y-%m-%d %H:%M", time.gmtime(data["written"]))
        lines += [f"## {AREAS.get(name, name)}", "",
                  f"`{data.get('command', f'python bench/{name}_bench.py')}`, "
                  f"run {written} UTC.", ""]
        if ratios:
            rows = [[r["label"], cell(r["best"], r["unit"]), cell(r["median"], r["unit"]),
                     r["target"], "" if r["met"] is None else ("met" if r["met"] else "missed")]
                    for r in ratios]
            lines += markdown_table(["figure", "best", "median", "target", ""], rows) + [""]
        if rates:
            lines += markdown_table(["rate", "best", "median"], rates) + [""]
        lines += scale

    plotted = []
    for name, plot_points in sorted(points.items()):
        path = write_plot(name, plot_points, bandwidth)
        if path is not None:
            plotted.append((name, path))
    if plotted:
        lines += ["## Plots", ""]
        for name, path in plotted:
            lines += [f"### {name}", "", f"![{name}]({path.relative_to(RESULTS).as_posix()})", ""]
    elif points:
        lines += ["(matplotlib is not installed: no plots)", ""]

    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "REPORT.md").write_text("\n".join(lines).rstrip() + "\n")
    print(f"report: {(RESULTS / 'REPORT.md').relative_to(RESULTS.parent.parent)} "
          f"({len(order)} benchmarks, {len(plotted)} plots)")


if __name__ == "__main__":
    main()
