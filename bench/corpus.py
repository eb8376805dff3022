"""Benchmark corpora built from files that Debian packages install.

Prose: about 10 MB of English technical prose, the reStructuredText sources of
the Python 3.11 documentation (package python3.11-doc). The C API reference
(mostly declarations) and the licence texts are left out. Files are joined in
sorted path order, so the corpus is the same on every machine that has the
same package version.

    python bench/corpus.py packages   # Debian packages the corpora need
    python bench/corpus.py prepare    # writes bench/.data/prose.txt if stale
"""

from __future__ import annotations

import hashlib
import os
import sys
from pathlib import Path

DATA_DIR = Path(__file__).resolve().parent / ".data"
PROSE_PATH = DATA_DIR / "prose.txt"

PROSE_PACKAGE = "python3.11-doc"
PROSE_SOURCE_DIR = Path("/usr/share/doc/python3.11/html/_sources")
PROSE_SUFFIX = ".rst.txt"
# Top-level entries (directories or files) that are not running prose.
PROSE_EXCLUDED = frozenset(
    {"c-api", "includes", "contents.rst.txt", "copyright.rst.txt", "license.rst.txt"}
)
PROSE_BYTES = 10_000_000
# Bump when the recipe changes so that existing corpora are rebuilt.
PROSE_RECIPE = 1

PACKAGES = (PROSE_PACKAGE,)


def _prose_sources() -> list[Path]:
    if not PROSE_SOURCE_DIR.is_dir():
        raise FileNotFoundError(
            f"{PROSE_SOURCE_DIR} is missing; install the Debian package {PROSE_PACKAGE} "
            "(scripts/bench does)"
        )
    sources = []
    for path in PROSE_SOURCE_DIR.rglob("*" + PROSE_SUFFIX):
        relative = path.relative_to(PROSE_SOURCE_DIR)
        if relative.parts[0] not in PROSE_EXCLUDED and path.is_file():
            sources.append(relative)
    # Sort by the POSIX path string, independent of locale and file system order.
    return [PROSE_SOURCE_DIR / p for p in sorted(sources, key=lambda p: p.as_posix())]


def _fingerprint(sources: list[Path]) -> str:
    digest = hashlib.sha256(f"recipe {PROSE_RECIPE} bytes {PROSE_BYTES}\n".encode())
    for path in sources:
        stat = path.stat()
        digest.update(f"{path}\0{stat.st_size}\0{stat.st_mtime_ns}\n".encode())
    return digest.hexdigest()


def _truncate_utf8(data: bytes, limit: int) -> bytes:
    """The longest prefix of at most `limit` bytes that ends on a character boundary."""
    if len(data) <= limit:
        return data
    end = limit
    while end > 0 and (data[end] & 0xC0) == 0x80:  # data[end] is a continuation byte
        end -= 1
    return data[:end]


def prepare_prose() -> Path:
    """Writes the prose corpus unless an up-to-date one exists; returns its path."""
    sources = _prose_sources()
    fingerprint = _fingerprint(sources)
    key_path = PROSE_PATH.with_name(PROSE_PATH.name + ".key")
    if PROSE_PATH.is_file() and key_path.is_file() and key_path.read_text() == fingerprint:
        return PROSE_PATH

    parts = []
    size = 0
    for path in sources:
        data = path.read_bytes()
        data.decode("utf-8")  # refuse a corpus that is not valid UTF-8
        if not data.endswith(b"\n"):
            data += b"\n"
        parts.append(data + b"\n")  # a blank line between documents
        size += len(parts[-1])
        if size >= PROSE_BYTES:
            break
    corpus = _truncate_utf8(b"".join(parts), PROSE_BYTES)

    DATA_DIR.mkdir(parents=True, exist_ok=True)
    temporary = PROSE_PATH.with_name(PROSE_PATH.name + ".tmp")
    temporary.write_bytes(corpus)
    os.replace(temporary, PROSE_PATH)
    key_path.write_text(fingerprint)
    return PROSE_PATH


def load_prose() -> str:
    """The prose corpus as a str, prepared first if needed."""
    return prepare_prose().read_text(encoding="utf-8")


def main(argv: list[str]) -> int:
    if argv == ["packages"]:
        print(" ".join(PACKAGES))
        return 0
    if argv == ["prepare"]:
        path = prepare_prose()
        size = path.stat().st_size
        print(f"corpus: {os.path.relpath(path)}, {size / 1e6:.1f} MB of prose from {PROSE_PACKAGE}")
        return 0
    print("usage: corpus.py packages|prepare", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
