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
Chunks are embedded (with a sentence-transformers model if one is on this
machine, else the examples' feature-hashing embedder), so the database is a
graph retrieval database.

    python examples/graph_demo.py   # make demo runs this after quickstart.py
"""

from __future__ import annotations

import textwrap
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np
import numpy.typing as npt

from orrimund_graph import (Chunk, ChunkNodes, GraphRetrievalDatabase, GraphSchema, HybridHit,
                            Node, NodeMapping, Projection, Record, Relationship, Selection,
                            chunk_text, equals, outgoing)

from embedders import pick_embedder

DATA = Path(__file__).with_name("data")
MAX_CHARACTERS = 360
START = Node("Paper", "tidal_power")
QUESTION = "how does the light turn at night"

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

SCHEMA = GraphSchema(
    nodes=[NodeMapping("paper", "Paper", queryable_fields=["topic", "year"]),
           NodeMapping("author", "Author", queryable_fields=["name"])],
    relationships=[Relationship("cites", "Paper", "Paper", field="cites"),
                   Relationship("authored_by", "Paper", "Author", field="authors")],
    chunk_nodes=ChunkNodes("Chunk", owns="has_chunk"),
)


# ---- Records ----

def load_papers(directory: Path) -> list[dict[str, str]]:
    """Every *.txt file of `directory`: header lines "key: value" up to the
    first blank line, then the body."""
    papers: list[dict[str, str]] = []
    for path in sorted(directory.glob("*.txt")):
        header, _, body = path.read_text(encoding="utf-8").partition("\n\n")
        fields = dict(line.split(": ", 1) for line in header.splitlines())
        papers.append({"id": path.stem, "title": fields["title"], "topic": fields["topic"],
                       "year": fields["year"], "body": body.strip()})
    return papers


def records(papers: list[dict[str, str]], chunked: dict[str, list[str]],
            embeddings: dict[str, npt.NDArray[np.float32]]) -> list[Record]:
    """One record per paper and per author. Paper chunks carry their
    position and embedding; the paper's topic and year are projected onto
    each of them."""
    result = [
        Record(paper["id"], "paper",
               fields={"title": paper["title"], "topic": paper["topic"],
                       "year": int(paper["year"]), "cites": CITES.get(paper["id"], []),
                       "authors": WRITTEN_BY[paper["id"]]},
               content=paper["body"],
               metadata={"topic": paper["topic"], "year": int(paper["year"])},
               chunks=[Chunk(f"chunk-{number:02d}", text, embedding=embedding,
                             metadata={"position": number})
                       for number, (text, embedding)
                       in enumerate(zip(chunked[paper["id"]], embeddings[paper["id"]]))])
        for paper in papers
    ]
    result += [Record(author_id, "author", fields={"name": name})
               for author_id, name in AUTHORS.items()]
    return result


# ---- Output ----

def heading(title: str) -> None:
    print(f"\n== {title}")


def snippet(text: str, width: int = 64) -> str:
    return textwrap.shorten(" ".join(text.split()), width=width, placeholder=" ...")


def node_name(node: Node) -> str:
    return node.record_id if node.chunk_key is None else f"{node.record_id}/{node.chunk_key}"


def show_matches(selection: Selection, label: Callable[[Node], str]) -> None:
    for match in selection.matches:
        print(f"  depth {match.depth}  {label(match.node)}")
        if match.path:
            # The walk from the seed: seed -[relationship]-> node -[...]-> match.
            steps = [f"-[{edge.relationship}]-> {node_name(edge.target)}" for edge in match.path]
            print(f"           {node_name(match.path[0].source)} {' '.join(steps)}")
    trace = selection.trace
    seeds = f"{trace.seed_count} seed{'s' if trace.seed_count != 1 else ''}"
    print(f"  ({trace.result_count} matches from {seeds}; "
          f"{trace.visited_states} states, {trace.traversed_edges} edges walked"
          + (f"; truncated at {selection.truncated}" if selection.truncated else "") + ")")


def show_candidates(projection: Projection, texts: dict[tuple[str, str], str]) -> None:
    for candidate in projection.candidates:
        identity = (candidate.record_id, candidate.chunk_key)
        print(f"  {'/'.join(identity):<28} {snippet(texts[identity])}")
    print(f"  ({projection.projected_chunks_after_filter} of "
          f"{projection.projected_chunks_before_filter} chunks of "
          f"{projection.source_nodes} matched nodes)")


def show_hits(hits: list[HybridHit]) -> None:
    """Each hybrid hit with how its score came about: the fused score is
    alpha x the normalised vector score + (1 - alpha) x the normalised
    keyword score, a side that did not find the chunk counting 0."""
    for rank, hit in enumerate(hits, 1):
        trace = hit.trace
        chunk = f"{hit.document_id}/chunk-{hit.metadata['position']:02d}"
        print(f"  {rank}. {hit.score:.3f}  {chunk:<28} {snippet(hit.text, 44)}")
        sides: list[str] = []
        for side, rank_of, score, normalized in (
                ("vector", trace.vector_rank, hit.vector_score, trace.normalized_vector_score),
                ("keyword", trace.keyword_rank, hit.keyword_score,
                 trace.normalized_keyword_score)):
            if rank_of is None or score is None or normalized is None:
                sides.append(f"{side} -")
            else:
                sides.append(f"{side} #{rank_of} {score:.3f} (normalised {normalized:.2f})")
        terms = ", ".join(trace.matched_terms) or "-"
        print(f"       {'; '.join(sides)}; terms {terms}; alpha {trace.alpha:g}")


# ---- Demo ----

def main() -> None:
    started = time.perf_counter()
    papers = load_papers(DATA)
    titles = {paper["id"]: paper["title"] for paper in papers}
    chunked = {paper["id"]: [chunk["text"] for chunk
                             in chunk_text(paper["body"], max_characters=MAX_CHARACTERS)]
               for paper in papers}
    texts = {(paper_id, f"chunk-{number:02d}"): text
             for paper_id, chunks in chunked.items() for number, text in enumerate(chunks)}

    embedder = pick_embedder(hashing_dimension=256)
    embeddings = {paper_id: embedder.embed(chunks) for paper_id, chunks in chunked.items()}

    database = GraphRetrievalDatabase.create("graph-demo", SCHEMA,
                                             records(papers, chunked, embeddings),
                                             encoding="float32")
    citations = sum(map(len, CITES.values()))
    heading(f"citation graph: {len(papers)} papers, {len(AUTHORS)} authors, {citations} "
            f"citations, {len(texts)} chunks; embedder: {embedder.name}")
    for paper in papers:
        cited = ", ".join(CITES.get(paper["id"], [])) or "-"
        print(f"  {paper['id']:<20} {paper['year']}  {paper['topic']:<10} cites {cited}")

    def paper_label(node: Node) -> str:
        return f"{node.record_id:<18} {titles[node.record_id]}"

    def author_label(node: Node) -> str:
        return f"{node.record_id:<18} {AUTHORS[node.record_id]}"

    with database:
        heading(f"papers within two citations of {START.record_id!r} (cites, 1 or 2 hops)")
        show_matches(database.traverse(START, outgoing("cites", hops=(1, 2))), paper_label)

        heading(f"... and who wrote them, {START.record_id!r} included "
                "(cites 0 to 2 hops, then authored_by)")
        show_matches(database.traverse(START, outgoing("cites", hops=(0, 2)),
                                       outgoing("authored_by")), author_label)

        heading("papers whose topic is 'nature' (an equality lookup on the field topic)")
        nature = database.traverse(equals("Paper", "topic", "nature"))
        show_matches(nature, paper_label)

        heading(f"their chunks: {nature.projected_chunk_count} chunks")
        show_candidates(nature.chunks(), texts)
        where = {"position": 0}
        heading(f"their chunks, where {where}")
        show_candidates(nature.chunks(where=where), texts)

        question = embedder.embed([QUESTION])[0]
        heading(f"hybrid search for {QUESTION!r}, over every chunk")
        show_hits(database.hybrid_search(QUESTION, question, limit=3))
        near = database.traverse(START, outgoing("cites", hops=(0, 2)))
        papers_near = ", ".join(node.record_id for node in near.nodes)
        heading(f"... confined to the papers within two citations of {START.record_id!r} "
                f"({papers_near}: {near.projected_chunk_count} chunks)")
        show_hits(database.hybrid_search(QUESTION, question, limit=3, selection=near))

    print(f"\ndone in {time.perf_counter() - started:.2f} s")


if __name__ == "__main__":
    main()
