"""Quickstart: cut a text into sentence-aligned chunks ready for indexing.

Run with `make demo`.
"""

from pathlib import Path

from orrimund_graph import chunk_text

SAMPLE = Path(__file__).with_name("data") / "sample.txt"


def main() -> None:
    text = SAMPLE.read_text(encoding="utf-8")
    data = text.encode("utf-8")
    chunks = chunk_text(text, max_characters=240, overlap_characters=40, strategy="sentence")
    print(f"{SAMPLE.name}: {len(text)} characters, {len(data)} bytes -> {len(chunks)} chunks\n")
    for number, chunk in enumerate(chunks, 1):
        start, end = chunk["start_byte"], chunk["end_byte"]
        # Byte offsets address the UTF-8 encoding of the original text.
        assert data[start:end].decode("utf-8") == chunk["text"]
        print(f"[{number:2}] bytes {start:5}..{end:<5} {chunk['text']!r}")


if __name__ == "__main__":
    main()
