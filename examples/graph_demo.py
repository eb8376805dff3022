"""Graph demo: the documents in examples/data/ as a small citation graph.

Each document becomes a paper record (its id is the file name; its fields
hold the title, topic and year from the header lines, the papers it cites
and its authors) whose text is cut into chunks with chunk_text; a few author
records complete the graph. Under a schema that makes papers, authors and
chunks nodes, and the `cites` and `authors` fields edges, the demo asks:
- which papers lie within two citations of one paper, and who wrote them,
  printed with each match's depth and the path that reached it;
- which papers have the topic "nature" (an equality lookup on an indexed
  field), and which chunks those papers hold (with and without a metadata
  filter on the chunks);
- a question answered by hybrid search over every chunk, and again confined
  to the papers within two citations of one paper, with score traces.
Chunks are embedded with the examples' feature-hashing embedder
(hashing_embedder.py), so the database is a graph retrieval database.

    python examples/graph_demo.py   # make demo runs this after quickstart.py
"""

from __future__ import annotations

import json
import textwrap
import time
from pathlib import Path

import numpy as np

from orrimund_graph import chunk_text
from orrimund_graph._native import _GraphRetrievalDatabaseBuilder

from hashing_embedder import HashingEmbedder

DATA = Path(__file__).with_name("data")
MAX_CHARACTERS = 360
START = "tidal_power"
QUESTION = "how does the light turn at night"
# max_hops, max_visited, max_results, max_working_bytes: ample for this graph.
LIMITS = (8, 10_000, 1_000, 1 << 20)

AUTHORS = {
    "ines-okafor": "Inès Okafor",
    "mei-tanaka": "Mei Tanaka",
    "priya-raman": "Priya Raman",
    "jonas-berg": "Jonas Berg",
    "edwin-marsh": "Edwin Marsh",
}
# Who cites whom, and who wrote what, by document id (the file name).
CITES = {
    "tidal_power": ["river_restoration", "telegraph"],
    "river_restoration": ["lighthouse_log"],
    "telegraph": ["lighthouse_log"],
    "honeybees": ["river_restoration"],
    "sourdough": ["honeybees"],
    "night_sky": ["lighthouse_log", "telegraph"],
    "chess_endgames": ["telegraph"],
}
WRITTEN_BY = {
    "tidal_power": ["ines-okafor", "mei-tanaka"],
    "river_restoration": ["ines-okafor"],
    "honeybees": ["ines-okafor"],
    "sourdough": ["mei-tanaka"],
    "telegraph": ["priya-raman"],
    "chess_endgames": ["priya-raman"],
    "night_sky": ["jonas-berg"],
    "bicycle_maintenance": ["jonas-berg"],
    "lighthouse_log": ["edwin-marsh"],
}

SCHEMA = {
    "version": 1,
    "record_nodes": [
        {"record_type": "paper", "node_type": "Paper", "queryable_fields": [["topic"], ["year"]]},
        {"record_type": "author", "node_type": "Author", "queryable_fields": [["name"]]},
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
    "chunk_nodes": {"node_type": "Chunk", "owns_relationship": "has_chunk",
                    "inverse_relationship": None},
}


# ---- Records ----

def load_papers(directory: Path) -> list[dict]:
    """Every *.txt file of `directory`: header lines "key: value" up to the
    first blank line, then the body."""
    papers = []
    for path in sorted(directory.glob("*.txt")):
        header, _, body = path.read_text(encoding="utf-8").partition("\n\n")
        fields = dict(line.split(": ", 1) for line in header.splitlines())
        papers.append({"id": path.stem, "title": fields["title"], "topic": fields["topic"],
                       "year": int(fields["year"]), "body": body.strip()})
    return papers


def strings(values: list[str]) -> dict:
    return {"List": [{"String": value} for value in values]}


def record_batches(papers: list[dict], chunked: dict[str, list[dict]],
                   embeddings: dict[str, np.ndarray]) -> str:
    """The JSON text that _GraphRetrievalDatabaseBuilder.add reads: one batch
    per record. Paper chunks carry their position and embedding; the paper's
    topic and year are projected onto each of them."""
    batches = []
    for paper in papers:
        batches.append({
            "record": {
                "id": paper["id"], "record_type": "paper",
                "fields": {"title": {"String": paper["title"]},
                           "topic": {"String": paper["topic"]},
                           "year": {"I64": paper["year"]},
                           "cites": strings(CITES.get(paper["id"], [])),
                           "authors": strings(WRITTEN_BY[paper["id"]])},
                "content": paper["body"],
            },
            "projected_metadata": {"topic": {"String": paper["topic"]},
                                   "year": {"Integer": paper["year"]}},
            "chunks": [{"key": f"chunk-{number:02d}", "text": chunk["text"],
                        "embedding": embedding.tolist(),
                        "metadata": {"position": {"Integer": number}}}
                       for number, (chunk, embedding)
                       in enumerate(zip(chunked[paper["id"]], embeddings[paper["id"]]))],
        })
    for author_id, name in AUTHORS.items():
        batches.append({
            "record": {"id": author_id, "record_type": "author",
                       "fields": {"name": {"String": name}}, "content": None},
            "chunks": [],
        })
    return json.dumps(batches)


# ---- Output ----

def heading(title: str) -> None:
    print(f"\n== {title}")


def snippet(text: str, width: int = 64) -> str:
    return textwrap.shorten(" ".join(text.split()), width=width, placeholder=" ...")


def node_name(node: dict) -> str:
    if node["chunk_key"] is None:
        return node["record_id"]
    return f"{node['record_id']}/{node['chunk_key']}"


def path_text(match: dict) -> str:
    """The walk from the seed: seed -[relationship]-> node -[...]-> match.
    REQUIRES: the match has a path (its depth is not 0)."""
    path = match["path"]
    parts = [node_name(path[0]["source"])]
    for edge in path:
        parts.append(f"-[{edge['relationship']}]-> {node_name(edge['target'])}")
    return " ".join(parts)


def show_matches(selection, label) -> None:
    view = selection.materialize()
    for match in view["matches"]:
        print(f"  depth {match['depth']}  {label(match['node'])}")
        if match["path"]:
            print(f"           {path_text(match)}")
    trace = view["trace"]
    seeds = f"{trace['seed_count']} seed{'s' if trace['seed_count'] != 1 else ''}"
    print(f"  ({trace['result_count']} matches from {seeds}; "
          f"{trace['visited_states']} states, {trace['traversed_edges']} edges walked"
          + (f"; truncated at {view['truncated']}" if view["truncated"] else "") + ")")


def show_candidates(projection: dict, texts: dict[tuple[str, str], str]) -> None:
    for candidate in projection["candidates"]:
        identity = (candidate["record_id"], candidate["chunk_key"])
        print(f"  {'/'.join(identity):<28} {snippet(texts[identity])}")
    print(f"  ({projection['projected_chunks_after_filter']} of "
          f"{projection['projected_chunks_before_filter']} chunks of "
          f"{projection['source_nodes']} matched nodes)")


def show_hits(hits: list[dict]) -> None:
    """Each hybrid hit with how its score came about: the fused score is
    alpha x the normalised vector score + (1 - alpha) x the normalised
    keyword score, a side that did not find the chunk counting 0."""
    for rank, hit in enumerate(hits, 1):
        trace = hit["trace"]
        chunk = f"{hit['document_id']}/chunk-{hit['metadata']['position']:02d}"
        print(f"  {rank}. {hit['score']:.3f}  {chunk:<28} {snippet(hit['text'], 44)}")
        sides = []
        for side in ("vector", "keyword"):
            if trace[f"{side}_rank"] is None:
                sides.append(f"{side} -")
            else:
                sides.append(f"{side} #{trace[f'{side}_rank']} {hit[f'{side}_score']:.3f} "
                             f"(normalised {trace[f'normalized_{side}_score']:.2f})")
        terms = ", ".join(trace["matched_terms"]) or "-"
        print(f"       {'; '.join(sides)}; terms {terms}; alpha {trace['alpha']:g}")


# ---- Demo ----

def main() -> None:
    started = time.perf_counter()
    papers = load_papers(DATA)
    titles = {paper["id"]: paper["title"] for paper in papers}
    chunked = {paper["id"]: chunk_text(paper["body"], max_characters=MAX_CHARACTERS)
               for paper in papers}
    texts = {(paper_id, f"chunk-{number:02d}"): chunk["text"]
             for paper_id, chunks in chunked.items() for number, chunk in enumerate(chunks)}

    embedder = HashingEmbedder(256)
    embeddings = {paper_id: embedder.embed([chunk["text"] for chunk in chunks])
                  for paper_id, chunks in chunked.items()}

    builder = _GraphRetrievalDatabaseBuilder("graph-demo", json.dumps(SCHEMA), encoding="f32")
    added = builder.add(record_batches(papers, chunked, embeddings))
    database = builder.build()
    citations = sum(map(len, CITES.values()))
    heading(f"citation graph: {len(papers)} papers, {len(AUTHORS)} authors, {citations} "
            f"citations, {sum(map(len, added))} chunks")
    for paper in papers:
        cited = ", ".join(CITES.get(paper["id"], [])) or "-"
        print(f"  {paper['id']:<20} {paper['year']}  {paper['topic']:<10} cites {cited}")

    def paper_label(node: dict) -> str:
        return f"{node['record_id']:<18} {titles[node['record_id']]}"

    def author_label(node: dict) -> str:
        return f"{node['record_id']:<18} {AUTHORS[node['record_id']]}"

    start = [("Paper", START, None)]
    heading(f"papers within two citations of {START!r} (cites, outgoing, 1..2)")
    show_matches(database.query_nodes(start, [("cites", "outgoing", 1, 2)], LIMITS), paper_label)

    heading(f"... and who wrote them, {START!r} included (cites 0..2, then authored_by)")
    steps = [("cites", "outgoing", 0, 2), ("authored_by", "outgoing", 1, 1)]
    show_matches(database.query_nodes(start, steps, LIMITS), author_label)

    heading("papers whose topic is 'nature' (query_equals on the queryable field topic)")
    nature = database.query_equals("Paper", ["topic"], ["nature"], [], LIMITS)
    show_matches(nature, paper_label)

    heading(f"their chunks (project_candidates): {nature.projected_chunk_count} chunks")
    show_candidates(database.project_candidates(nature), texts)
    where = {"position": 0}
    heading(f"their chunks, where {where}")
    show_candidates(database.project_candidates(nature, where=where), texts)

    question = embedder.embed([QUESTION])[0]
    heading(f"hybrid search for {QUESTION!r}, over every chunk")
    show_hits(database.hybrid_search(QUESTION, question, limit=3))
    near = database.query_nodes(start, [("cites", "outgoing", 0, 2)], LIMITS)
    papers_near = ", ".join(m["node"]["record_id"] for m in near.materialize()["matches"])
    heading(f"... confined to the papers within two citations of {START!r} "
            f"({papers_near}: {near.projected_chunk_count} chunks)")
    show_hits(database.hybrid_search(QUESTION, question, limit=3, selection=near))

    database.close()
    print(f"\ndone in {time.perf_counter() - started:.2f} s")


if __name__ == "__main__":
    main()
