"""chunk_text against two popular text splitters on ~10 MB of English prose.

All cut chunks of at most 1000 characters, with an overlap of 200 and of 0:
- ours: orrimund_graph._native.chunk_text, sentence strategy (returns dicts
  with the chunk text and its UTF-8 byte range);
- recursive: langchain_text_splitters.RecursiveCharacterTextSplitter;
- semantic: semantic_text_splitter.TextSplitter (character capacity).
Throughput is counted in UTF-8 bytes of the input (1 MB = 10^6 bytes).
"""

from __future__ import annotations

from importlib.metadata import version

import corpus
import harness
from langchain_text_splitters import RecursiveCharacterTextSplitter
from semantic_text_splitter import TextSplitter

from orrimund_graph import _native

MAX_CHARACTERS = 1000
OVERLAPS = (200, 0)
TARGETS = {"recursive": 20.0, "semantic": 1.0}  # wanted speed-up of ours over each peer


def contenders(overlap: int) -> dict[str, harness.Contender]:
    recursive = RecursiveCharacterTextSplitter(chunk_size=MAX_CHARACTERS, chunk_overlap=overlap)
    semantic = TextSplitter(MAX_CHARACTERS, overlap=overlap)

    def ours(text: str) -> list:
        return _native.chunk_text(text, max_characters=MAX_CHARACTERS,
                                  overlap_characters=overlap, strategy="sentence")

    def count(chunks: list) -> str:
        return f"{len(chunks):,}"

    return {
        "ours": harness.Contender(f"ours, overlap {overlap}", ours, count),
        "recursive": harness.Contender(f"recursive, overlap {overlap}", recursive.split_text,
                                       count),
        "semantic": harness.Contender(f"semantic, overlap {overlap}", semantic.chunks, count),
    }


def main() -> None:
    raw = corpus.prepare_prose().read_bytes()
    megabytes = len(raw) / 1e6

    def make_input() -> str:
        # A new str for every call, so that no call profits from the UTF-8
        # copy that an earlier call left cached in the object.
        return raw.decode("utf-8")

    lineup = {overlap: contenders(overlap) for overlap in OVERLAPS}
    keys = [(overlap, name) for overlap, group in lineup.items() for name in group]
    results = harness.measure([lineup[o][n] for o, n in keys], make_input)
    timings = dict(zip(keys, results))

    print(f"{megabytes:.1f} MB of prose, at most {MAX_CHARACTERS} characters a chunk; "
          "MB/s of UTF-8 input (1 MB = 10^6 bytes)")
    print(f"recursive: langchain-text-splitters {version('langchain-text-splitters')} "
          "RecursiveCharacterTextSplitter.split_text")
    print(f"semantic: semantic-text-splitter {version('semantic-text-splitter')} "
          "TextSplitter.chunks\n")
    harness.print_throughput(results, megabytes, note_header="chunks")
    print()
    harness.print_ratios([
        harness.Comparison(f"overlap {overlap}: ours / {peer}", timings[overlap, "ours"],
                           timings[overlap, peer], target)
        for overlap in OVERLAPS
        for peer, target in TARGETS.items()
    ])


if __name__ == "__main__":
    main()
