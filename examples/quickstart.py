"""Quickstart: chunk a small corpus, embed and index the chunks with metadata,
then search them four ways: by vector, by keyword, by vector under a metadata
filter, and hybrid, each with the trace of how its scores came about. Then
build a retrieval database from the same corpus as records (each document a
record whose chunks have stable keys), search it by vector and hybrid, save
it to a directory and load it back.

The corpus is the short documents in examples/data/, each a plain-text file
that starts with a few "key: value" lines (title, topic, year) and a blank
line. The chunks are embedded with a sentence-transformers model when that
package and its model are already on this machine, and otherwise with a
small deterministic feature-hashing embedder: it runs offline in a blink,
and texts that share words get similar vectors.

    python examples/quickstart.py                            # make demo runs this
    python examples/quickstart.py --model all-MiniLM-L6-v2   # needs sentence-transformers
"""

from __future__ import annotations

import argparse
import tempfile
import textwrap
import time
from collections.abc import Mapping, Sequence
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from orrimund_graph import Chunk, Index, Record, RetrievalDatabase, chunk_text

from embedders import pick_embedder

DATA = Path(__file__).with_name("data")
MAX_CHARACTERS = 360


# ---- Corpus ----

@dataclass
class Document:
    id: str
    title: str
    topic: str
    year: int
    body: str


def load_documents(directory: Path) -> list[Document]:
    """Every *.txt file of `directory`: header lines "key: value" up to the
    first blank line, then the body."""
    documents: list[Document] = []
    for path in sorted(directory.glob("*.txt")):
        header, _, body = path.read_text(encoding="utf-8").partition("\n\n")
        fields = dict(line.split(": ", 1) for line in header.splitlines())
        documents.append(Document(path.stem, fields["title"], fields["topic"],
                                  int(fields["year"]), body.strip()))
    return documents


# ---- Records ----

def records(documents: list[Document], chunked: Sequence[Sequence[Mapping[str, Any]]],
            embeddings: npt.NDArray[np.float32]) -> list[Record]:
    """The corpus as records: one per document, its metadata projected onto
    every chunk, each chunk keyed by its position."""
    rows = iter(embeddings)
    return [
        Record(document.id, "Article", fields={"title": document.title, "year": document.year},
               content=document.body,
               metadata={"title": document.title, "topic": document.topic,
                         "year": document.year},
               chunks=[Chunk(f"chunk-{number}", chunk["text"], embedding=next(rows),
                             metadata={"position": number})
                       for number, chunk in enumerate(chunks)])
        for document, chunks in zip(documents, chunked)
    ]


# ---- Output ----

def snippet(text: str, width: int = 72) -> str:
    return textwrap.shorten(" ".join(text.split()), width=width, placeholder=" ...")


def heading(title: str) -> None:
    print(f"\n== {title}")


def where_text(where: Mapping[str, Any] | None) -> str:
    return f"  where {where}" if where else ""


def show_vector_hits(hits: Sequence[Mapping[str, Any]]) -> None:
    for rank, hit in enumerate(hits, 1):
        meta = hit["metadata"]
        print(f"  {rank}. {hit['score']:.3f}  {meta['title']} ({meta['topic']}, {meta['year']}),"
              f" chunk {meta['position']}")
        print(f"     {snippet(hit['text'])}")
        print(f"     trace: vector score {hit['trace']['vector_score']:.4f}")


def show_keyword_hits(hits: Sequence[Mapping[str, Any]]) -> None:
    for rank, hit in enumerate(hits, 1):
        meta = hit["metadata"]
        print(f"  {rank}. {hit['score']:.3f}  {meta['title']}, chunk {meta['position']}"
              f"  matched {hit['matched_terms']}")
        print(f"     {snippet(hit['text'])}")


def show_hybrid_hits(hits: Sequence[Mapping[str, Any]]) -> None:
    def part(name: str, rank: int | None, score: float, normalized: float) -> str:
        if rank is None:
            return f"{name}: not found"
        return f"{name}: rank {rank}, score {score:.3f} -> {normalized:.3f}"

    if hits:
        alpha = hits[0]["trace"]["alpha"]
        print(f"  score = {alpha:g} x vector + {1 - alpha:g} x keyword, each side's scores "
              "min-max normalised over its candidates")
    for rank, hit in enumerate(hits, 1):
        trace, meta = hit["trace"], hit["metadata"]
        print(f"  {rank}. {hit['score']:.3f}  {meta['title']}, chunk {meta['position']}")
        print(f"     {snippet(hit['text'])}")
        vector = part("vector", trace["vector_rank"], hit["vector_score"],
                      trace["normalized_vector_score"])
        keyword = part("keyword", trace["keyword_rank"], hit["keyword_score"],
                       trace["normalized_keyword_score"])
        matched = f" {trace['matched_terms']}" if trace["matched_terms"] else ""
        print(f"     trace: {vector}; {keyword}{matched}")



# ---- Demo ----

def main() -> None:
    parser = argparse.ArgumentParser(description="Index and search a small corpus.")
    parser.add_argument("--model", metavar="NAME",
                        help="embed with this sentence-transformers model (name or path) "
                             "instead of the built-in hashing embedder")
    args = parser.parse_args()
    started = time.perf_counter()
    embedder = pick_embedder(args.model)

    documents = load_documents(DATA)
    heading(f"corpus: {len(documents)} documents in examples/{DATA.name}/")
    chunked = [chunk_text(document.body, max_characters=MAX_CHARACTERS, strategy="sentence")
               for document in documents]
    for document, chunks in zip(documents, chunked):
        data = document.body.encode("utf-8")
        for chunk in chunks:
            # Offsets address the UTF-8 bytes of the original text.
            assert data[chunk["start_byte"]:chunk["end_byte"]].decode("utf-8") == chunk["text"]
        print(f"  {document.title:<40} {document.topic:<10} {document.year}  "
              f"{len(document.body):>5} characters -> {len(chunks)} chunks")

    texts = [chunk["text"] for chunks in chunked for chunk in chunks]
    embeddings = embedder.embed(texts)
    index = Index(embedder.dimension, metric="cosine", encoding="f32")
    rows = iter(embeddings)
    index.add([
        {
            "id": document.id,
            "metadata": {"title": document.title, "topic": document.topic, "year": document.year},
            "chunks": [
                {"text": chunk["text"], "embedding": next(rows),
                 "metadata": {"position": number, "start_byte": chunk["start_byte"]}}
                for number, chunk in enumerate(chunks)
            ],
        }
        for document, chunks in zip(documents, chunked)
    ])
    print(f"\nindexed {index.active_chunk_count} chunks, {embedder.dimension} dimensions, cosine;"
          f" embedder: {embedder.name}")

    def embed_one(text: str) -> npt.NDArray[np.float32]:
        vector: npt.NDArray[np.float32] = embedder.embed([text])[0]
        return vector

    question = "how do honeybees keep warm in winter"
    heading(f"vector search: {question!r}")
    show_vector_hits(index.search(embed_one(question), limit=3))

    keywords = "tide turbine"
    heading(f"keyword search (BM25): {keywords!r}")
    show_keyword_hits(index.keyword_search(keywords, limit=3))

    question = "winter survival and cold weather"
    where: dict[str, Any]
    for where in ({"topic": "nature"}, {"$and": [{"year": {"$gte": 2019}},
                                                 {"topic": {"$ne": "nature"}}]}):
        heading(f"filtered vector search: {question!r}{where_text(where)}")
        show_vector_hits(index.search(embed_one(question), limit=3, where=where))

    text, question = "salmon gravel", "why did the fish return upstream after the dam was removed"
    heading(f"hybrid search: keywords {text!r}, vector {question!r}, alpha 0.5")
    show_hybrid_hits(index.hybrid_search(text, embed_one(question), limit=4, alpha=0.5))

    where = {"year": {"$lte": 1999}}
    text, question = "telegraph cable", "messages sent across the ocean"
    heading(f"hybrid search: keywords {text!r}, vector {question!r}, alpha 0.7{where_text(where)}")
    show_hybrid_hits(index.hybrid_search(text, embed_one(question), limit=3, alpha=0.7,
                                         where=where))

    # The same corpus as a retrieval database of records with stable chunk keys.
    database = RetrievalDatabase.create("quickstart", records(documents, chunked, embeddings),
                                        metric="cosine", encoding="float32")
    stats = database.stats()
    heading(f"retrieval database from records: {stats.records} records, "
            f"{stats.live_chunks} chunks")
    question = "how do honeybees keep warm in winter"
    heading(f"retrieval database, vector search: {question!r}")
    show_vector_hits([asdict(hit) for hit in database.search(embed_one(question), limit=2)])
    text, question = "salmon gravel", "why did the fish return upstream after the dam was removed"
    heading(f"retrieval database, hybrid search: keywords {text!r}, vector {question!r}")
    hits = database.hybrid_search(text, embed_one(question), limit=2, alpha=0.5)
    show_hybrid_hits([asdict(hit) for hit in hits])

    # Save to a directory, reload, and check that the answers are the same.
    with tempfile.TemporaryDirectory() as directory:
        report = database.save(directory)
        database.close()
        RetrievalDatabase.validate(directory)
        with RetrievalDatabase.load(directory) as reloaded:
            same = reloaded.hybrid_search(text, embed_one(question), limit=2, alpha=0.5) == hits
        heading(f"saved and reloaded: {report.total_bytes:,} bytes on disk, "
                f"same hits after reloading: {same}")

    print(f"\ndone in {time.perf_counter() - started:.2f} s")


if __name__ == "__main__":
    main()
