"""Quickstart: chunk a text, index the chunks with embeddings and metadata,
then run vector, keyword and hybrid searches with a metadata filter.

Run with `make demo`. The embeddings here are a tiny deterministic stand-in
(hashed character trigrams); real applications use an embedding model.
"""

import hashlib
import math
from pathlib import Path

from orrimund_graph import Index, chunk_text

SAMPLE = Path(__file__).with_name("data") / "sample.txt"
DIMENSION = 64


def embed(text: str) -> list[float]:
    """Hashed character trigrams, normalised: similar texts get similar vectors."""
    vector = [0.0] * DIMENSION
    padded = f"  {text.lower()}  "
    for i in range(len(padded) - 2):
        digest = hashlib.blake2b(padded[i : i + 3].encode(), digest_size=2).digest()
        vector[int.from_bytes(digest, "little") % DIMENSION] += 1.0
    norm = math.sqrt(sum(x * x for x in vector)) or 1.0
    return [x / norm for x in vector]


def main() -> None:
    text = SAMPLE.read_text(encoding="utf-8")
    data = text.encode("utf-8")
    chunks = chunk_text(text, max_characters=240, overlap_characters=40, strategy="sentence")
    print(f"{SAMPLE.name}: {len(text)} characters, {len(data)} bytes -> {len(chunks)} chunks\n")
    for number, chunk in enumerate(chunks, 1):
        start, end = chunk["start_byte"], chunk["end_byte"]
        # Byte offsets address the UTF-8 encoding of the original text.
        assert data[start:end].decode("utf-8") == chunk["text"]
        print(f"[{number:2}] bytes {start:5}..{end:<5} {chunk['text'][:60]!r}...")

    index = Index(DIMENSION, metric="cosine", encoding="i8")
    index.add(
        [
            {
                "id": "lighthouse-log",
                "metadata": {"source": "sample", "year": 1911},
                "chunks": [
                    {
                        "text": c["text"],
                        "embedding": embed(c["text"]),
                        "metadata": {"start_byte": c["start_byte"]},
                    }
                    for c in chunks
                ],
            }
        ]
    )
    print(f"\nindexed {index.active_chunk_count} chunks of dimension {index.dimension}")

    question = "fog horn and the bell buoy"
    print(f"\nvector search: {question!r}")
    for hit in index.search(embed(question), limit=2):
        print(f"  {hit['score']:.3f}  {hit['text'][:70]!r}")

    print("\nkeyword search: 'inspector oil'")
    for hit in index.keyword_search("inspector oil", limit=2):
        print(f"  {hit['score']:.3f}  {hit['matched_terms']}  {hit['text'][:60]!r}")

    print(f"\nhybrid search (alpha 0.5, where start_byte >= 500): {question!r}")
    for hit in index.hybrid_search(
        "fog bell", embed(question), limit=3, alpha=0.5, where={"start_byte": {"$gte": 500}}
    ):
        trace = hit["trace"]
        print(
            f"  {hit['score']:.3f}  vector rank {trace['vector_rank']}, "
            f"keyword rank {trace['keyword_rank']}  {hit['text'][:50]!r}"
        )


if __name__ == "__main__":
    main()
