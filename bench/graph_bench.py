"""Property graph: building, bounded traversals and cancellation of our graph
database against networkx, rustworkx, python-igraph and Kùzu, side by side in
one run.

Data (numpy, seeded, the same on every run and machine): a citation graph of
900,000 papers and 100,000 authors (times --scale). Each paper has a fitness
drawn from a Pareto distribution; it cites a Poisson number of older papers
(mean growing with the square root of its fitness, about 4.6 overall), each
chosen with probability proportional to fitness, so a few classics are cited
thousands of times, surveys cite hundreds and the graph has no cycles.
References are deduplicated per paper; a paper never cites itself. Each
paper has one author, sometimes two, drawn with a power-law skew (prolific
authors write thousands of papers). About 4.1 million `cites` and 1.0 million
`authored_by` references in all.

Our side: records {"id": "p123", "record_type": "paper", "fields": {"cites":
[...], "authors": [...]}} and {"id": "a45", "record_type": "author"} in JSON
batches of 10,000 records, through _GraphDatabaseBuilder.add and build(); a
schema mapping paper to Paper and author to Author with the relationships
cites (Paper to Paper) and authored_by (Paper to Author), both Many, missing
targets and repeated targets refused. Queries run through query_nodes with the
limits (64, 1,000,000, 100,000, 536,870,912); a call returns a selection
handle, and its materialize() is not timed.

Peers, all on one thread and on the same arrays:
- networkx DiGraph, rustworkx PyDiGraph and python-igraph Graph, nodes
  numbered 0 .. papers-1 (papers) and on (authors), each edge carrying its
  relationship (a dictionary entry, an integer payload, a string attribute).
  Their build time includes turning the numpy arrays into the Python lists
  that their constructors take. For the traversals each gets one graph per
  relationship type, made outside the timing, so it never looks at an edge of
  the other type; and seeds are given as node numbers, where ours looks up
  record ids. Both choices favour the peers.
  Traversals: networkx single_source_shortest_path_length(cutoff=k);
  rustworkx a breadth-first search over successor_indices (it has no
  depth-limited search); igraph neighborhood(order=k, mode="out").
- Kùzu, an in-memory database with one thread (Database max_num_threads=1,
  Connection num_threads=1): node tables Paper and Author keyed by the same
  string ids, rel tables cites and authored_by, loaded with COPY from CSV
  files written outside the timing. Queries are Cypher with the literal seed
  id, e.g. MATCH (a:Paper {id: 'p123'})-[:cites*1..3]->(b:Paper) RETURN
  DISTINCT b.id.

Sections:
- Build: ours build() from a filled builder, and the whole path (JSON batches
  through add(), then build()); the peers from the arrays. Memory: process
  resident set growth (/proc/self/statm) across one build, after a full
  garbage collection and glibc malloc_trim on both sides, divided by the
  number of edges (so it includes nodes and indexes).
- Small traversals: cites 1..k for k = 1, 2, 3, and "over both": papers
  within k-1 citations and who wrote them (ours: the steps (cites, outgoing,
  0, k-1) then (authored_by, outgoing, 1, 1)), from 20 fixed seeds; each
  contender walks the seeds in the same order, one query per call, and the
  medians are taken over whole passes.
- Large traversals: cites 1..6, reported in edges/s against one edge count
  per seed for everyone: the edges that a plain breadth-first search examines
  (the out-degrees of the nodes within 5 citations), counted with numpy.
- Cancellation: a query of cites 1..64, incoming, from the most cited paper,
  cancelled from the main thread about 5 ms after it starts; the time from
  cancel() until the query raises GraphCancelledError in its thread.

Seeds are random papers that cite at least one paper and whose 6-citation
neighbourhood stays below the engine's 100,000-result cap, so no answer is
truncated. Every contender's answers are checked against numpy's.

Targets are printed beside the figures; traversal latencies and cancellation
are judged on medians, build times and edges/s on the best calls.

    python bench/graph_bench.py               # full size (~20 minutes, 5.5 GB at peak)
    python bench/graph_bench.py --scale 0.05  # a try-out
    GRAPH_BENCH_SCALE=0.05 scripts/bench graph
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import itertools
import json
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from importlib.metadata import version

import numpy as np

SEED = 23
PAPERS = 900_000
AUTHORS = 100_000
MEAN_CITATIONS = 4.6  # drawn per paper, before deduplication
FITNESS_SHAPE = 1.5  # Pareto shape of a paper's fitness: how strongly citations pile up
DEGREE_FITNESS_POWER = 0.5  # a paper's expected reference count grows as fitness ** this
SECOND_AUTHOR_MEAN = 0.112  # each paper has 1 + Poisson(this) authors
AUTHOR_SKEW = 2.5  # author = floor(authors * u ** AUTHOR_SKEW)
BATCH_RECORDS = 10_000
SEED_COUNT = 20
LARGE_HOPS = 6
LIMITS = (64, 1_000_000, 100_000, 536_870_912)  # max_hops, max_visited, max_results, bytes
CANCEL_AFTER_SECONDS = 0.005
CANCEL_RUNS = 50
KUZU_BUFFER_POOL = 4 << 30

TARGET_BUILD_NETWORKX = 10.0  # speed-up of ours build() over networkx
TARGET_BUILD_RUSTWORKX = 1.0
TARGET_BYTES_PER_EDGE = 48.0
TARGET_SMALL_PEERS = 1.0  # no slower than networkx or rustworkx
TARGET_SMALL_KUZU = 20.0
TARGET_LARGE = {"networkx": 10.0, "igraph": 2.0, "Kùzu": 50.0}
TARGET_EDGES_PER_SECOND = 20e6
TARGET_CANCEL_SECONDS = 1e-3

PEERS = ("networkx", "rustworkx", "igraph", "Kùzu")
CITES, AUTHORED_BY = 0, 1  # relationship codes of the peers' edges

SCHEMA = {
    "version": 1,
    "record_nodes": [
        {"record_type": "paper", "node_type": "Paper", "queryable_fields": []},
        {"record_type": "author", "node_type": "Author", "queryable_fields": []},
    ],
    "relationships": [
        {"relationship_type": "cites", "source_node_type": "Paper",
         "target_node_type": "Paper", "source_field": ["cites"], "cardinality": "Many",
         "missing_target": "Error", "duplicate_references": "Error", "allow_self_edge": False,
         "inverse_relationship": None},
        {"relationship_type": "authored_by", "source_node_type": "Paper",
         "target_node_type": "Author", "source_field": ["authors"], "cardinality": "Many",
         "missing_target": "Error", "duplicate_references": "Error", "allow_self_edge": False,
         "inverse_relationship": None},
    ],
    "chunk_nodes": None,
}


# ---- Data ----

@dataclass
class Csr:
    indptr: np.ndarray  # int64, one more than the number of sources
    indices: np.ndarray  # int64 targets, ascending within a source

    @staticmethod
    def from_pairs(sources: np.ndarray, targets: np.ndarray, count: int) -> "Csr":
        """REQUIRES: pairs sorted by source."""
        indptr = np.zeros(count + 1, dtype=np.int64)
        np.cumsum(np.bincount(sources, minlength=count), out=indptr[1:])
        return Csr(indptr, targets)

    def degrees(self, nodes: np.ndarray) -> np.ndarray:
        return self.indptr[nodes + 1] - self.indptr[nodes]

    def successors(self, nodes: np.ndarray) -> np.ndarray:
        """The targets of all of `nodes`, repeats included."""
        starts = self.indptr[nodes]
        counts = self.indptr[nodes + 1] - starts
        total = int(counts.sum())
        if total == 0:
            return np.empty(0, dtype=np.int64)
        first = np.repeat(starts - (np.cumsum(counts) - counts), counts)
        return self.indices[first + np.arange(total)]


@dataclass
class Graph:
    papers: int
    authors: int
    cite_src: np.ndarray  # sorted by (source, target)
    cite_dst: np.ndarray
    author_src: np.ndarray  # paper, sorted by (paper, author)
    author_dst: np.ndarray  # author number, 0 .. authors-1
    cites: Csr = field(init=False)
    written_by: Csr = field(init=False)

    def __post_init__(self):
        self.cites = Csr.from_pairs(self.cite_src, self.cite_dst, self.papers)
        self.written_by = Csr.from_pairs(self.author_src, self.author_dst, self.papers)

    @property
    def nodes(self) -> int:
        return self.papers + self.authors

    @property
    def edges(self) -> int:
        return len(self.cite_src) + len(self.author_src)

    def author_node(self, authors: np.ndarray) -> np.ndarray:
        """Peers number authors after the papers."""
        return authors + self.papers


def unique_pairs(sources: np.ndarray, targets: np.ndarray, width: int):
    keys = np.unique(sources * width + targets)
    return keys // width, keys % width


def make_graph(scale: float) -> Graph:
    rng = np.random.default_rng(SEED)
    papers = max(100, round(PAPERS * scale))
    authors = max(10, round(AUTHORS * scale))
    fitness = rng.pareto(FITNESS_SHAPE, papers) + 1.0
    expected = fitness ** DEGREE_FITNESS_POWER
    expected *= MEAN_CITATIONS / expected.mean()
    # Papers are numbered oldest first and cite only older ones.
    degree = np.minimum(rng.poisson(expected), np.arange(papers))
    sources = np.repeat(np.arange(papers, dtype=np.int64), degree)
    cumulative = np.cumsum(fitness)
    draws = rng.random(len(sources)) * cumulative[sources - 1]
    targets = np.minimum(np.searchsorted(cumulative, draws, side="right"), sources - 1)
    cite_src, cite_dst = unique_pairs(sources, targets, papers)

    writers = 1 + rng.poisson(SECOND_AUTHOR_MEAN, papers)
    sources = np.repeat(np.arange(papers, dtype=np.int64), writers)
    targets = np.floor(authors * rng.random(len(sources)) ** AUTHOR_SKEW).astype(np.int64)
    author_src, author_dst = unique_pairs(sources, targets, authors)
    return Graph(papers, authors, cite_src, cite_dst, author_src, author_dst)


def bfs_layers(graph: Graph, seed: int, depth: int) -> list[np.ndarray]:
    """Papers by citation distance from `seed`: layer d holds those first
    reached after d citations (layer 0 is the seed)."""
    seen = np.zeros(graph.papers, dtype=bool)
    seen[seed] = True
    layers = [np.array([seed], dtype=np.int64)]
    for _ in range(depth):
        reached = np.unique(graph.cites.successors(layers[-1]))
        reached = reached[~seen[reached]]
        seen[reached] = True
        layers.append(reached)
    return layers


def walk_layers(graph: Graph, seed: int, depth: int) -> list[np.ndarray]:
    """Papers by walk length: layer h holds every paper that a walk of exactly
    h citations reaches, whether or not a shorter walk reaches it too."""
    layers = [np.array([seed], dtype=np.int64)]
    for _ in range(depth):
        layers.append(np.unique(graph.cites.successors(layers[-1])))
    return layers


@dataclass
class Seed:
    paper: int
    record_id: str
    bfs: list[np.ndarray]  # bfs_layers to LARGE_HOPS
    bfs_edges: int  # edges a plain breadth-first search to LARGE_HOPS examines
    walk_edges: int  # edges our engine examines, its states being (node, hops)

    def cited_within(self, hops: int) -> set[int]:
        return set(np.concatenate(self.bfs[1:hops + 1]).tolist())

    def authors_within(self, graph: Graph, hops: int) -> set[int]:
        papers = np.concatenate(self.bfs[:hops + 1])
        return set(graph.author_node(graph.written_by.successors(papers)).tolist())


def pick_seeds(graph: Graph, count: int) -> list[Seed]:
    """Random papers that cite something and whose answers all stay within
    the engine's result and state caps."""
    rng = np.random.default_rng(SEED + 1)
    candidates = np.flatnonzero(graph.cites.degrees(np.arange(graph.papers)) > 0)
    seeds = []
    for paper in rng.permutation(candidates).tolist():
        layers = bfs_layers(graph, paper, LARGE_HOPS)
        if sum(map(len, layers[1:])) >= LIMITS[2]:
            continue
        walks = walk_layers(graph, paper, LARGE_HOPS)
        if sum(map(len, walks)) + sum(map(len, layers)) >= LIMITS[1]:
            continue
        bfs_edges = sum(int(graph.cites.degrees(l).sum()) for l in layers[:LARGE_HOPS])
        walk_edges = sum(int(graph.cites.degrees(l).sum()) for l in walks[:LARGE_HOPS])
        seeds.append(Seed(paper, f"p{paper}", layers, bfs_edges, walk_edges))
        if len(seeds) == count:
            break
    return seeds


def record_batches(graph: Graph, batch_records: int) -> list[str]:
    """The graph as the JSON texts that _GraphDatabaseBuilder.add reads,
    `batch_records` records each: the papers, then the authors."""
    paper_refs = [f'{{"String":"p{i}"}}' for i in range(graph.papers)]
    author_refs = [f'{{"String":"a{i}"}}' for i in range(graph.authors)]
    cite_ptr, cite_dst = graph.cites.indptr.tolist(), graph.cites.indices.tolist()
    author_ptr, author_dst = graph.written_by.indptr.tolist(), graph.written_by.indices.tolist()
    records = []
    for i in range(graph.papers):
        cites = ",".join([paper_refs[t] for t in cite_dst[cite_ptr[i]:cite_ptr[i + 1]]])
        authors = ",".join([author_refs[a] for a in author_dst[author_ptr[i]:author_ptr[i + 1]]])
        records.append(
            f'{{"record":{{"id":"p{i}","record_type":"paper","fields":{{'
            f'"authors":{{"List":[{authors}]}},"cites":{{"List":[{cites}]}}}},'
            f'"content":null}},"chunks":[]}}')
    for i in range(graph.authors):
        records.append(f'{{"record":{{"id":"a{i}","record_type":"author","fields":{{}},'
                       f'"content":null}},"chunks":[]}}')
    return ["[" + ",".join(records[start:start + batch_records]) + "]"
            for start in range(0, len(records), batch_records)]


def write_kuzu_csv(graph: Graph, directory: str) -> dict[str, str]:
    paths = {name: os.path.join(directory, f"{name}.csv")
             for name in ("Paper", "Author", "cites", "authored_by")}
    columns = {
        "Paper": [f"p{i}" for i in range(graph.papers)],
        "Author": [f"a{i}" for i in range(graph.authors)],
        "cites": [f"p{s},p{t}" for s, t in zip(graph.cite_src.tolist(), graph.cite_dst.tolist())],
        "authored_by": [f"p{s},a{t}" for s, t in zip(graph.author_src.tolist(),
                                                      graph.author_dst.tolist())],
    }
    for name, lines in columns.items():
        with open(paths[name], "w", encoding="utf-8") as out:
            out.write("\n".join(lines) + "\n")
    return paths


# ---- Memory ----

_PAGE_BYTES = os.sysconf("SC_PAGE_SIZE")
try:
    _malloc_trim = ctypes.CDLL("libc.so.6").malloc_trim
except (OSError, AttributeError):
    _malloc_trim = None


def settled_rss() -> int:
    """Resident bytes of this process after a full collection and after glibc
    hands its free pages back, so that freed temporaries do not count."""
    gc.collect()
    if _malloc_trim is not None:
        _malloc_trim(0)
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * _PAGE_BYTES


# ---- Builders ----

def build_ours(batches: list[str], build_seconds: list[float] | None = None):
    from orrimund_graph._native import _GraphDatabaseBuilder
    builder = _GraphDatabaseBuilder("graph-bench", json.dumps(SCHEMA))
    for text in batches:
        builder.add(text)
    start = time.perf_counter()
    database = builder.build()
    if build_seconds is not None:
        build_seconds.append(time.perf_counter() - start)
    return database


def build_networkx(graph: Graph):
    import networkx as nx
    typed = nx.DiGraph()
    typed.add_nodes_from(range(graph.nodes))
    typed.add_edges_from(zip(graph.cite_src.tolist(), graph.cite_dst.tolist()),
                         relationship="cites")
    typed.add_edges_from(zip(graph.author_src.tolist(),
                             graph.author_node(graph.author_dst).tolist()),
                         relationship="authored_by")
    return typed


def build_rustworkx(graph: Graph):
    import rustworkx as rx
    typed = rx.PyDiGraph()
    typed.add_nodes_from([None] * graph.nodes)
    typed.extend_from_weighted_edge_list(list(zip(
        graph.cite_src.tolist(), graph.cite_dst.tolist(), itertools.repeat(CITES))))
    typed.extend_from_weighted_edge_list(list(zip(
        graph.author_src.tolist(), graph.author_node(graph.author_dst).tolist(),
        itertools.repeat(AUTHORED_BY))))
    return typed


def build_igraph(graph: Graph):
    import igraph as ig
    sources = np.concatenate([graph.cite_src, graph.author_src])
    targets = np.concatenate([graph.cite_dst, graph.author_node(graph.author_dst)])
    typed = ig.Graph(n=graph.nodes, edges=list(zip(sources.tolist(), targets.tolist())),
                     directed=True)
    typed.es["relationship"] = (["cites"] * len(graph.cite_src)
                                + ["authored_by"] * len(graph.author_src))
    return typed


def build_kuzu(csv_paths: dict[str, str]):
    import kuzu
    database = kuzu.Database(":memory:", buffer_pool_size=KUZU_BUFFER_POOL, max_num_threads=1)
    connection = kuzu.Connection(database, num_threads=1)
    for statement in (
        "CREATE NODE TABLE Paper(id STRING, PRIMARY KEY(id))",
        "CREATE NODE TABLE Author(id STRING, PRIMARY KEY(id))",
        "CREATE REL TABLE cites(FROM Paper TO Paper)",
        "CREATE REL TABLE authored_by(FROM Paper TO Author)",
    ):
        connection.execute(statement)
    for table_name in ("Paper", "Author", "cites", "authored_by"):
        connection.execute(f"COPY {table_name} FROM '{csv_paths[table_name]}' (HEADER=false)")
    return database, connection


# ---- Traversals ----

def rustworkx_ball(g, seed: int, hops: int) -> set[int]:
    """Nodes within `hops` edges of `seed`, the seed included."""
    seen = {seed}
    frontier = [seed]
    for _ in range(hops):
        reached = []
        for node in frontier:
            for successor in g.successor_indices(node):
                if successor not in seen:
                    seen.add(successor)
                    reached.append(successor)
        if not reached:
            break
        frontier = reached
    return seen


@dataclass
class PeerGraphs:
    """One graph per relationship type, for the peers' traversals."""
    nx_cites: object = None
    nx_written: object = None
    rx_cites: object = None
    rx_written: object = None
    ig_cites: object = None
    ig_written: object = None
    kuzu: object = None  # (database, connection)


def peer_graphs(graph: Graph, names: set[str], kuzu_database) -> PeerGraphs:
    peers = PeerGraphs(kuzu=kuzu_database)
    cite_pairs = list(zip(graph.cite_src.tolist(), graph.cite_dst.tolist()))
    author_pairs = list(zip(graph.author_src.tolist(),
                            graph.author_node(graph.author_dst).tolist()))
    if "networkx" in names:
        import networkx as nx
        peers.nx_cites, peers.nx_written = nx.DiGraph(), nx.DiGraph()
        for g, pairs in ((peers.nx_cites, cite_pairs), (peers.nx_written, author_pairs)):
            g.add_nodes_from(range(graph.nodes))
            g.add_edges_from(pairs)
    if "rustworkx" in names:
        import rustworkx as rx
        peers.rx_cites, peers.rx_written = rx.PyDiGraph(), rx.PyDiGraph()
        for g, pairs in ((peers.rx_cites, cite_pairs), (peers.rx_written, author_pairs)):
            g.add_nodes_from([None] * graph.nodes)
            g.add_edges_from_no_data(pairs)
    if "igraph" in names:
        import igraph as ig
        peers.ig_cites = ig.Graph(n=graph.nodes, edges=cite_pairs, directed=True)
        peers.ig_written = ig.Graph(n=graph.nodes, edges=author_pairs, directed=True)
    return peers


def kuzu_ids(rows) -> set[int]:
    return {int(row[0][1:]) for row in rows}


class SeedWalk:
    """A contender's own pass over the seeds: call j uses seed j mod count, so
    every contender sees the seeds in the same order whatever the harness's
    rotation, and its first result per seed is kept for the answer check."""

    def __init__(self, seeds: list[Seed], query):
        self.seeds, self.query, self.calls = seeds, query, 0
        self.answers: dict[int, object] = {}

    def __call__(self, _):
        index = self.calls % len(self.seeds)
        self.calls += 1
        result = self.query(self.seeds[index])
        self.answers.setdefault(index, result)
        return result


def ours_answer(selection, graph: Graph) -> set[int] | None:
    """The matched nodes, or None for a truncated answer."""
    view = selection.materialize()
    if view["truncated"] is not None:
        return None
    nodes = set()
    for match in view["matches"]:
        record_id = match["node"]["record_id"]
        number = int(record_id[1:])
        nodes.add(graph.author_node(number) if record_id[0] == "a" else number)
    return nodes


# ---- Reporting ----

def section(title: str) -> None:
    print(f"\n-- {title}\n", flush=True)


def table(header: list[str], rows: list[list[str]]) -> None:
    widths = [max(len(r[i]) for r in [header] + rows) for i in range(len(header))]

    def line(row):
        return "  ".join([row[0].ljust(widths[0])] +
                         [c.rjust(w) for c, w in zip(row[1:], widths[1:])]).rstrip()

    print("\n".join([line(header), "  ".join("-" * w for w in widths)] + [line(r) for r in rows]))


def whole_passes(timings, seeds: int) -> None:
    """Keeps whole passes over the seeds, so that every contender's median is
    taken over the same mix of small and large answers."""
    for t in timings:
        keep = max(seeds, len(t.seconds) // seeds * seeds)
        t.seconds = t.seconds[:keep]


class Summary:
    """The closing table: each figure against its target."""

    def __init__(self):
        self.rows: list[list[str]] = []

    def add(self, label: str, best: str, median: str, target: str = "",
            met: bool | None = None) -> None:
        import harness
        harness.record_ratio(label, best, median, target, met)
        self.rows.append([label, best, median, target,
                          "" if met is None else ("met" if met else "MISSED")])

    def speed_up(self, label: str, ours, peer, target: float | None, on_median: bool) -> None:
        best, median = peer.best / ours.best, peer.median / ours.median
        judged = median if on_median else best
        self.add(label, f"{best:,.2f}x", f"{median:,.2f}x",
                 "" if target is None else f">= {target:g}x",
                 None if target is None else judged >= target)

    def print(self) -> None:
        table(["figure", "best", "median", "target", ""], self.rows)


def print_ratios(title: str, ours, peers, targets: dict[str, float], on_median: bool,
                 summary: Summary, unit: str = "") -> None:
    rows = []
    for peer in peers:
        name = peer.contender.name
        target = targets.get(name)
        best, median = peer.best / ours.best, peer.median / ours.median
        judged = median if on_median else best
        rows.append([f"ours vs {name}", f"{best:,.2f}x", f"{median:,.2f}x",
                     "" if target is None else f">= {target:g}x",
                     "" if target is None else ("met" if judged >= target else "MISSED")])
        summary.speed_up(f"{title}: ours vs {name}{unit}", ours, peer, target, on_median)
    table(["speed-up", "best", "median", "target", ""], rows)


# ---- Sections ----

def measure(contenders, *, min_rounds: int, max_rounds: int, budget: float):
    import harness
    return harness.measure(contenders, lambda: None, min_rounds=min_rounds,
                           max_rounds=max_rounds, budget_seconds=budget)


def build_section(graph, batches, csv_paths, names, ours_available, rounds, summary):
    import harness
    section(f"build: {graph.nodes:,} nodes, {graph.edges:,} edges")
    build_seconds: list[float] = []
    contenders = []
    if ours_available:
        contenders.append(harness.Contender("ours: add() batches + build()",
                                            lambda _: build_ours(batches, build_seconds)))
    builders = {
        "networkx": lambda _: build_networkx(graph),
        "rustworkx": lambda _: build_rustworkx(graph),
        "igraph": lambda _: build_igraph(graph),
        "Kùzu": lambda _: build_kuzu(csv_paths),
    }
    contenders += [harness.Contender(name, run) for name, run in builders.items() if name in names]
    timings = measure(contenders, min_rounds=rounds, max_rounds=rounds + 1, budget=60.0)
    if ours_available:
        whole = timings[0]
        alone = harness.Timing(harness.Contender("ours: build() of the filled builder",
                                                 lambda _: None), list(build_seconds))
        timings = [alone] + timings
    table(["contender", "best s", "median s", "edges/s (best)", "runs"],
          [[t.contender.name, f"{t.best:,.2f}", f"{t.median:,.2f}",
            f"{graph.edges / t.best:,.0f}", str(len(t.seconds))] for t in timings])
    print("\npeers build from the numpy arrays, including their conversion to the lists "
          "their constructors take;\nKùzu's CSV files are written beforehand")
    if ours_available:
        print()
        peers = [t for t in timings[2:]]
        print_ratios("build()", alone, peers,
                     {"networkx": TARGET_BUILD_NETWORKX, "rustworkx": TARGET_BUILD_RUSTWORKX},
                     False, summary)
        print(f"\nthe whole path from JSON batches takes {whole.best:,.2f} s (best), "
              f"{whole.best / alone.best:,.1f}x the build() alone")


def memory_section(graph, batches, csv_paths, names, ours_available, summary):
    """Builds each contender once, measuring its resident growth, and keeps
    our database and Kùzu's for the queries."""
    section("memory: resident set growth across one build, per edge")
    # A first build of a small graph by each, so that what a library sets up
    # once (imports, caches, lazily made types) is not counted as the graph's.
    small = make_graph(100 / PAPERS)
    if ours_available:
        build_ours(record_batches(small, BATCH_RECORDS))
    warm = {"networkx": build_networkx, "rustworkx": build_rustworkx, "igraph": build_igraph}
    for name, build in warm.items():
        if name in names:
            build(small)
    if "Kùzu" in names:
        small_csv = tempfile.mkdtemp(prefix="orrimund-graph-bench-", dir=os.environ.get("TMPDIR"))
        build_kuzu(write_kuzu_csv(small, small_csv))
        shutil.rmtree(small_csv, ignore_errors=True)
    rows, kept = [], {}
    if ours_available:
        from orrimund_graph._native import _GraphDatabaseBuilder
        builder = _GraphDatabaseBuilder("graph-bench", json.dumps(SCHEMA))
        for text in batches:
            builder.add(text)
        before = settled_rss()
        kept["ours"] = builder.build()
        del builder
        grown = settled_rss() - before
        rows.append(["ours: build()", grown])
        summary.add("build(): resident bytes per edge", f"{grown / graph.edges:,.1f}", "",
                    f"<= {TARGET_BYTES_PER_EDGE:g}", grown / graph.edges <= TARGET_BYTES_PER_EDGE)
    builders = {"networkx": build_networkx, "rustworkx": build_rustworkx,
                "igraph": build_igraph}
    for name, build in builders.items():
        if name not in names:
            continue
        before = settled_rss()
        built = build(graph)
        rows.append([name, settled_rss() - before])
        del built
    if "Kùzu" in names:
        before = settled_rss()
        kept["Kùzu"] = build_kuzu(csv_paths)
        rows.append(["Kùzu (in-memory database)", settled_rss() - before])
    table(["contender", "resident MB", "bytes/edge", "target"],
          [[name, f"{grown / 1e6:,.1f}", f"{grown / graph.edges:,.1f}",
            f"<= {TARGET_BYTES_PER_EDGE:g}" if name.startswith("ours") else ""]
           for name, grown in rows])
    print("\nthe growth covers everything a build keeps: nodes, edges, indexes "
          "(and for ours the graph beside the corpus it was built from)")
    return kept


def small_contenders(kind: str, hops: int, seeds, graph, peers: PeerGraphs, ours_db, names):
    """(name, SeedWalk) pairs answering `kind` ("cites" or "both") with `hops`."""
    import harness
    walks = []
    if ours_db is not None:
        if kind == "cites":
            steps = [("cites", "outgoing", 1, hops)]
        else:
            steps = [("cites", "outgoing", 0, hops - 1), ("authored_by", "outgoing", 1, 1)]
        walks.append(("ours", SeedWalk(seeds, lambda s: ours_db.query_nodes(
            [("Paper", s.record_id, None)], steps, LIMITS))))
    if "networkx" in names:
        import networkx as nx
        if kind == "cites":
            query = lambda s: nx.single_source_shortest_path_length(peers.nx_cites, s.paper,
                                                                     cutoff=hops)
        else:
            def query(s):
                papers = nx.single_source_shortest_path_length(peers.nx_cites, s.paper,
                                                                cutoff=hops - 1)
                written = peers.nx_written.succ
                authors = set()
                for paper in papers:
                    authors.update(written[paper])
                return authors
        walks.append(("networkx", SeedWalk(seeds, query)))
    if "rustworkx" in names:
        if kind == "cites":
            query = lambda s: rustworkx_ball(peers.rx_cites, s.paper, hops)
        else:
            def query(s):
                authors = set()
                for paper in rustworkx_ball(peers.rx_cites, s.paper, hops - 1):
                    authors.update(peers.rx_written.successor_indices(paper))
                return authors
        walks.append(("rustworkx", SeedWalk(seeds, query)))
    if "igraph" in names:
        if kind == "cites":
            query = lambda s: peers.ig_cites.neighborhood(s.paper, order=hops, mode="out",
                                                          mindist=1)
        else:
            def query(s):
                papers = peers.ig_cites.neighborhood(s.paper, order=hops - 1, mode="out")
                lists = peers.ig_written.neighborhood(papers, order=1, mode="out", mindist=1)
                return set(itertools.chain.from_iterable(lists))
        walks.append(("igraph", SeedWalk(seeds, query)))
    if "Kùzu" in names:
        connection = peers.kuzu[1]
        if kind == "cites":
            cypher = ("MATCH (a:Paper {{id: '{}'}})-[:cites*1..%d]->(b:Paper) "
                      "RETURN DISTINCT b.id" % hops)
        else:
            cypher = ("MATCH (a:Paper {{id: '{}'}})-[:cites*0..%d]->(p:Paper)"
                      "-[:authored_by]->(w:Author) RETURN DISTINCT w.id" % (hops - 1))
        walks.append(("Kùzu", SeedWalk(
            seeds, lambda s: connection.execute(cypher.format(s.record_id)).get_all())))
    return [(harness.Contender(name, walk), walk) for name, walk in walks]


def peer_answer(name: str, kind: str, result, seed: Seed, graph: Graph) -> set[int] | None:
    if name == "ours":
        return ours_answer(result, graph)
    if name == "Kùzu":
        if kind == "cites":
            return kuzu_ids(result)
        return set(graph.author_node(np.array(sorted(kuzu_ids(result)), dtype=np.int64)).tolist())
    nodes = set(result)
    if kind == "cites":
        nodes.discard(seed.paper)  # the graph has no cycles: the seed is not an answer
    return nodes


def check_answers(pairs, kind: str, hops: int, seeds: list[Seed], graph: Graph) -> None:
    verdicts = []
    for contender, walk in pairs:
        agree = 0
        for index, result in walk.answers.items():
            seed = seeds[index]
            expected = (seed.cited_within(hops) if kind == "cites"
                        else seed.authors_within(graph, hops - 1))
            agree += peer_answer(contender.name, kind, result, seed, graph) == expected
        verdicts.append(f"{contender.name} {agree}/{len(walk.answers)}")
    print("answers equal to numpy's: " + ", ".join(verdicts))


def print_latency(timings, sizes: dict[str, str]) -> None:
    table(["contender", "best ms", "median ms", "calls", "answer sizes (median)"],
          [[t.contender.name, f"{t.best * 1e3:,.3f}", f"{t.median * 1e3:,.3f}",
            str(len(t.seconds)), sizes.get(t.contender.name, "")] for t in timings])


def small_section(seeds, graph, peers, ours_db, names, summary, budget):
    for kind in ("cites", "both"):
        for hops in (1, 2, 3):
            if kind == "cites":
                title = f"cites 1..{hops}"
                expected = [len(s.cited_within(hops)) for s in seeds]
            else:
                title = (f"over both, {hops} hop{'s' if hops > 1 else ''}: "
                         f"cites 0..{hops - 1}, then authored_by")
                expected = [len(s.authors_within(graph, hops - 1)) for s in seeds]
            section(f"small traversal, {title}, from {len(seeds)} seeds")
            pairs = small_contenders(kind, hops, seeds, graph, peers, ours_db, names)
            timings = measure([c for c, _ in pairs], min_rounds=len(seeds),
                              max_rounds=3 * len(seeds), budget=budget)
            whole_passes(timings, len(seeds))
            sizes = {c.name: f"{statistics.median(expected):,.0f}" for c, _ in pairs}
            print_latency(timings, sizes)
            if kind == "cites" and hops == 2:
                import harness
                for t in timings:
                    harness.record_point("graph latency (ms), cites 1..2 hops",
                                         t.contender.name, graph.papers, t.median * 1e3)
            check_answers(pairs, kind, hops, seeds, graph)
            if ours_db is not None:
                print()
                targets = {"networkx": TARGET_SMALL_PEERS, "rustworkx": TARGET_SMALL_PEERS,
                           "Kùzu": TARGET_SMALL_KUZU}
                label = f"{kind} {hops} hop{'s' if hops > 1 else ''}"
                print_ratios(label, timings[0], timings[1:], targets, True, summary)


def large_section(seeds, graph, peers, ours_db, names, summary, budget):
    section(f"large traversal, cites 1..{LARGE_HOPS}, from {len(seeds)} seeds, in edges/s")
    edges = [s.bfs_edges for s in seeds]
    reach = [sum(map(len, s.bfs[1:])) for s in seeds]
    print(f"per seed, a plain breadth-first search reaches {statistics.median(reach):,.0f} "
          f"papers (median; {min(reach):,} to {max(reach):,}) and examines "
          f"{statistics.median(edges):,.0f} edges (median; {min(edges):,} to {max(edges):,}),"
          f"\nthe edge count every contender's rate is computed with\n")
    pairs = small_contenders("cites", LARGE_HOPS, seeds, graph, peers, ours_db, names)
    timings = measure([c for c, _ in pairs], min_rounds=len(seeds), max_rounds=3 * len(seeds),
                      budget=budget)
    rates = {}
    rows = []
    for t in timings:
        per_call = [edges[j % len(seeds)] / seconds for j, seconds in enumerate(t.seconds)]
        rates[t.contender.name] = per_call
        rows.append([t.contender.name, f"{max(per_call) / 1e6:,.2f}",
                     f"{statistics.median(per_call) / 1e6:,.2f}",
                     f"{t.median * 1e3:,.2f}", str(len(t.seconds))])
    table(["contender", "best M edges/s", "median M edges/s", "median ms", "calls"], rows)
    check_answers(pairs, "cites", LARGE_HOPS, seeds, graph)
    if ours_db is None:
        return
    walk = pairs[0][1]
    traversed = [walk.answers[i].materialize()["trace"]["traversed_edges"]
                 for i in sorted(walk.answers)]
    predicted = [seeds[i].walk_edges for i in sorted(walk.answers)]
    same = sum(a == b for a, b in zip(traversed, predicted))
    print(f"\nours counts traversed_edges {statistics.median(traversed):,.0f} per seed (median): "
          f"its states are (node, hops), so a paper reached by walks of several lengths "
          f"is expanded once per length;\nnumpy's count of those walks agrees for "
          f"{same}/{len(traversed)} seeds. The rates above use the plain search's count.")
    ours_rate = rates["ours"]
    best, median = max(ours_rate), statistics.median(ours_rate)
    summary.add(f"cites 1..{LARGE_HOPS}: ours edges/s", f"{best / 1e6:,.1f}M",
                f"{median / 1e6:,.1f}M", f">= {TARGET_EDGES_PER_SECOND / 1e6:g}M",
                best >= TARGET_EDGES_PER_SECOND)
    print()
    rows = []
    for name in rates:
        if name == "ours":
            continue
        best_ratio = max(ours_rate) / max(rates[name])
        median_ratio = median / statistics.median(rates[name])
        target = TARGET_LARGE.get(name)
        met = None if target is None else best_ratio >= target
        rows.append([f"ours vs {name}", f"{best_ratio:,.2f}x", f"{median_ratio:,.2f}x",
                     "" if target is None else f">= {target:g}x",
                     "" if met is None else ("met" if met else "MISSED")])
        summary.add(f"cites 1..{LARGE_HOPS}: ours vs {name} (edges/s)", rows[-1][1],
                    rows[-1][2], rows[-1][3], met)
    table(["speed-up (edges/s)", "best", "median", "target", ""], rows)


def cancellation_section(graph, ours_db, summary):
    from orrimund_graph import GraphCancelledError
    from orrimund_graph._native import _GraphCancellationToken
    hub = int(np.argmax(np.bincount(graph.cite_dst, minlength=graph.papers)))
    nodes = [("Paper", f"p{hub}", None)]
    steps = [("cites", "incoming", 1, 64)]
    section(f"cancellation: cites 1..64 incoming from p{hub}, the most cited paper, "
            f"cancelled after {CANCEL_AFTER_SECONDS * 1e3:g} ms; {CANCEL_RUNS} runs")
    start = time.perf_counter()
    full = ours_db.query_nodes(nodes, steps, LIMITS)
    uncancelled = time.perf_counter() - start
    view = full.materialize()
    print(f"uncancelled, the query takes {uncancelled * 1e3:,.1f} ms: "
          f"{view['trace']['visited_states']:,} states, "
          f"{view['trace']['traversed_edges']:,} edges, truncated {view['truncated']}")
    del view, full

    latencies, finished_first = [], 0
    for _ in range(CANCEL_RUNS):
        token = _GraphCancellationToken()
        running = threading.Event()
        outcome: dict[str, object] = {}

        def query():
            running.set()
            try:
                ours_db.query_nodes(nodes, steps, LIMITS, cancellation=token)
                outcome["raised_at"] = None
            except GraphCancelledError:
                outcome["raised_at"] = time.perf_counter()
            except BaseException as error:  # reported in the main thread
                outcome["error"] = error

        worker = threading.Thread(target=query)
        worker.start()
        running.wait()
        time.sleep(CANCEL_AFTER_SECONDS)
        cancelled_at = time.perf_counter()
        token.cancel()
        worker.join()
        if "error" in outcome:
            raise outcome["error"]
        if outcome["raised_at"] is None:
            finished_first += 1
        else:
            latencies.append(outcome["raised_at"] - cancelled_at)
    if not latencies:
        print("every query finished before it was cancelled: no latency to report")
        return
    best, median = min(latencies), statistics.median(latencies)
    print(f"cancel() to GraphCancelledError: best {best * 1e3:.3f} ms, median "
          f"{median * 1e3:.3f} ms, worst {max(latencies) * 1e3:.3f} ms over "
          f"{len(latencies)} runs; {finished_first} finished before the cancel "
          f"(target <= {TARGET_CANCEL_SECONDS * 1e3:g} ms, median)")
    summary.add("cancel() to GraphCancelledError", f"{best * 1e3:.3f} ms",
                f"{median * 1e3:.3f} ms", f"<= {TARGET_CANCEL_SECONDS * 1e3:g} ms",
                median <= TARGET_CANCEL_SECONDS)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=float,
                        default=float(os.environ.get("GRAPH_BENCH_SCALE", "1")),
                        help="fraction of the full size (default 1, or $GRAPH_BENCH_SCALE)")
    parser.add_argument("--skip", nargs="*", default=[], choices=["ours", *PEERS],
                        help="contenders to leave out")
    args = parser.parse_args()

    from orrimund_graph import _native
    ours_available = hasattr(_native, "_GraphDatabaseBuilder") and "ours" not in args.skip
    names = set(PEERS) - set(args.skip)
    summary = Summary()

    started = time.perf_counter()
    graph = make_graph(args.scale)
    in_degree = np.bincount(graph.cite_dst, minlength=graph.papers)
    out_degree = graph.cites.degrees(np.arange(graph.papers))
    papers_of = np.bincount(graph.author_dst, minlength=graph.authors)
    print(f"{graph.papers:,} papers, {graph.authors:,} authors; {len(graph.cite_src):,} cites "
          f"and {len(graph.author_src):,} authored_by edges (scale {args.scale:g}); one thread")
    print(f"citations received: median {np.median(in_degree):g}, most {in_degree.max():,}; "
          f"references made: mean {out_degree.mean():.2f}, most {out_degree.max():,}; "
          f"papers per author: most {papers_of.max():,}")
    peer_versions = {"networkx": "networkx", "rustworkx": "rustworkx", "igraph": "igraph",
                     "Kùzu": "kuzu"}
    print("peers: " + ", ".join(f"{name} {version(peer_versions[name])}"
                                for name in PEERS if name in names))
    if not ours_available:
        print("ours: skipped (orrimund_graph._native has no _GraphDatabaseBuilder yet)"
              if "ours" not in args.skip else "ours: skipped (--skip ours)")

    seeds = pick_seeds(graph, SEED_COUNT)
    batches = record_batches(graph, BATCH_RECORDS) if ours_available else []
    if batches:
        print(f"records: {len(batches)} JSON batches of up to {BATCH_RECORDS:,} records, "
              f"{sum(map(len, batches)) / 1e6:,.0f} MB")
    workdir = tempfile.mkdtemp(prefix="orrimund-graph-bench-", dir=os.environ.get("TMPDIR"))
    kept = {}
    try:
        csv_paths = write_kuzu_csv(graph, workdir) if "Kùzu" in names else {}
        print(f"data ready in {time.perf_counter() - started:.1f} s", flush=True)

        kept = memory_section(graph, batches, csv_paths, names, ours_available, summary)
        rounds = 2 if args.scale >= 0.5 else 3
        build_section(graph, batches, csv_paths, names, ours_available, rounds, summary)
        del batches

        peers = peer_graphs(graph, names, kept.get("Kùzu"))
        ours_db = kept.get("ours")
        # Everything built so far lives to the end: keep it out of the
        # collections that the harness runs before each call.
        gc.collect()
        gc.freeze()
        small_section(seeds, graph, peers, ours_db, names, summary, budget=3.0)
        large_section(seeds, graph, peers, ours_db, names, summary, budget=20.0)
        if ours_db is not None:
            cancellation_section(graph, ours_db, summary)
    finally:
        # Kùzu's connection must go before its database; left to the
        # interpreter's shutdown, their order is not guaranteed.
        if "Kùzu" in kept:
            database, connection = kept.pop("Kùzu")
            connection.close()
            database.close()
        shutil.rmtree(workdir, ignore_errors=True)

    if summary.rows:
        section("summary (speed-ups > 1 mean ours is faster; traversal latencies and "
                "cancellation judged on medians, the rest on best calls)")
        summary.print()
    print(f"\ndone in {time.perf_counter() - started:,.0f} s")


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    main()
