"""BM25 keyword search: our index against bm25s, side by side in one process.

Corpora: chunks of 1 to 5 sentences of the prose corpus (bench/corpus.py),
drawn with a seeded random generator, so every run and machine with the same
prose gets the same chunks; the smaller corpus is a prefix of the larger one.
Queries: 2 to 5 distinct words of the prose, each drawn from its 100 most
frequent words, the next 2,900, or the rarer ones (seen at least 3 times).

Our side is the core BM25 index (no stop words, k1 = 1.2, b = 0.75), reached
through the benchmark extension (bench/ext). bm25s uses method "lucene" with
the same k1 and b, and for searching it indexes OUR tokens, so both rank by
the same formula: lucene's scores are ours divided by k1 + 1. The top-10 of
every query is compared (see `compare_top_k` for how ties are treated).

Reported: tokenizer MB/s; index build rate, ours against bm25s tokenizing
with its own tokenizer and indexing (bm25s has no way to add a document to an
index: it re-indexes everything, so its build time is also its cost of adding
one); the time to add one chunk to our built index; queries/s, ours one query
at a time against bm25s one at a time and in one batch call, with its numpy
backend (the default) and its numba backend. Everything runs on one thread.

    python bench/bm25_bench.py                  # 100,000 and 1,000,000 chunks
    python bench/bm25_bench.py --sizes 100000   # chosen sizes only
"""

from __future__ import annotations

import argparse
import collections
import copy
import gc
import random
import re
import resource
import statistics
import time
from importlib.metadata import version

import bm25s
import corpus
import harness

SIZES = (100_000, 1_000_000)
SEED = 1
QUERY_COUNT = 300
ADDED_CHUNKS = 200  # added one at a time to the built index
K = 10
K1, B = 1.2, 0.75
QUERY_TARGET = 1.0  # wanted speed-up of our queries over bm25s
QUERY_TARGET_LARGE = 1.5  # the same at 1,000,000 chunks and more
# Word classes of the queries, by rank in the prose's word frequencies, and
# the chance of drawing a query word from each.
COMMON_RANKS = 100
MEDIUM_RANKS = 3_000
RARE_MIN_COUNT = 3
CLASS_WEIGHTS = {"common": 0.3, "medium": 0.4, "rare": 0.3}
# Scores closer than this (relative) count as a tie when comparing top-k
# lists: the two sides round differently (bm25s computes each term's score
# in double precision and stores it in single precision; we compute in single
# precision throughout).
TIE_TOLERANCE = 1e-5

# Sentences in the scripts that the mixed-script sample cycles through.
MIXED_SCRIPT_SENTENCES = (
    "Η ΓΡΗΓΟΡΗ καφέ αλεπού πηδάει πάνω από τον τεμπέλη σκύλο. ",
    "Съешь же ещё этих мягких французских булок, да выпей чаю. ",
    "Falsches Üben von Xylophonmusik quält jeden größeren Zwerg. ",
    "Pijamalı hasta yağız şoföre çabucak güvendi; İSTANBUL'da. ",
    "Voix ambiguë d'un cœur qui au zéphyr préfère les jattes de kiwis. ",
    "日本語の文章は辞書なしでは一文字ずつ分かれます。 ",
    "한국어 문장은 띄어쓰기로 나뉩니다. ",
    "ԵՐԵՎԱՆ Երևան ᏣᎳᎩ ᲯᲐᲠᲘ 2024 ½ ٣٤ café naïve résumé. ",
    "The quick brown fox jumps over the lazy dog, 3.14 times. ",
)
MIXED_SCRIPT_BYTES = 4_000_000

ext = harness.import_bench_extension()


# Corpora and queries --------------------------------------------------------


def sentences_of(prose: str) -> list[str]:
    """The prose cut after sentence ends and at blank lines, whitespace
    collapsed; pieces under 20 characters are left out."""
    pieces = re.split(r"(?<=[.!?])\s+|\n\s*\n", prose)
    sentences = (" ".join(piece.split()) for piece in pieces)
    return [s for s in sentences if len(s) >= 20]


def make_chunks(sentences: list[str], count: int) -> list[str]:
    random_source = random.Random(SEED)
    return [" ".join(random_source.choices(sentences, k=random_source.randint(1, 5)))
            for _ in range(count)]


def make_queries(prose: str) -> list[str]:
    counts = collections.Counter(ext.tokenize(prose))
    ranked = sorted(counts, key=lambda term: (-counts[term], term))
    classes = {
        "common": ranked[:COMMON_RANKS],
        "medium": ranked[COMMON_RANKS:MEDIUM_RANKS],
        "rare": [t for t in ranked[MEDIUM_RANKS:] if counts[t] >= RARE_MIN_COUNT],
    }
    names, weights = list(CLASS_WEIGHTS), list(CLASS_WEIGHTS.values())
    random_source = random.Random(SEED)
    queries = []
    while len(queries) < QUERY_COUNT:
        words: list[str] = []
        length = random_source.randint(2, 5)
        while len(words) < length:
            name = random_source.choices(names, weights)[0]
            word = random_source.choice(classes[name])
            if word not in words:
                words.append(word)
        queries.append(" ".join(words))
    return queries


def mixed_script_text() -> str:
    random_source = random.Random(SEED)
    parts, size = [], 0
    while size < MIXED_SCRIPT_BYTES:
        part = random_source.choice(MIXED_SCRIPT_SENTENCES)
        if random_source.randrange(4) == 0:
            part += "\n"
        parts.append(part)
        size += len(part.encode())
    return "".join(parts)


# Measuring -----------------------------------------------------------------


def peak_memory_gb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 / 1e9


def timed(run):
    """Runs `run()` once with the garbage collector paused, as harness.measure
    does; returns (seconds, result)."""
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        result = run()
        return time.perf_counter() - start, result
    finally:
        gc.enable()


def timing(name: str, seconds: list[float], note: str = "") -> harness.Timing:
    return harness.Timing(harness.Contender(name, lambda _: None), list(seconds), note)


def new_bm25s(backend: str = "numpy") -> bm25s.BM25:
    return bm25s.BM25(k1=K1, b=B, method="lucene", backend=backend)


def relative_difference(a: float, b: float) -> float:
    return abs(a - b) / max(abs(a), abs(b), 1e-30)


def compare_top_k(ours: list[tuple[int, float]], peer_ids, peer_scores) -> tuple[str, float]:
    """Compares one query's top-k of both sides. Peer scores are scaled by
    k1 + 1 to ours first, and the chunks of score 0 with which bm25s fills a
    top-k when fewer chunks match are dropped. The verdict is 'same' when both
    hold the same chunks with the same scores (up to rounding: relative
    difference at most TIE_TOLERANCE); 'tie' when the chunks differ only among
    those whose score ties with the lowest kept score, where either choice is
    right (we break ties by the smaller chunk ID, bm25s by array position);
    else 'differ'. Also returns the largest relative score difference of the
    chunks that both hold."""
    peer = dict((int(i), float(s) * (K1 + 1)) for i, s in zip(peer_ids, peer_scores) if s > 0)
    mine = dict(ours)
    common = mine.keys() & peer.keys()
    deviation = max((relative_difference(mine[i], peer[i]) for i in common), default=0.0)
    if deviation > TIE_TOLERANCE or len(mine) != len(peer):
        return "differ", deviation
    if not (mine.keys() ^ peer.keys()):
        return "same", deviation
    cut = min(mine.values())
    changed = [mine.get(i, peer.get(i)) for i in mine.keys() ^ peer.keys()]
    ties = all(relative_difference(score, cut) <= TIE_TOLERANCE for score in changed)
    return ("tie" if ties else "differ"), deviation


# Sections ------------------------------------------------------------------


def tokenizer_section(prose_bytes: bytes) -> None:
    ascii_prose = re.sub(r"[^\x00-\x7f]", "?", prose_bytes.decode("utf-8")).encode()
    samples = {"ASCII English": ascii_prose, "mixed-script": mixed_script_text().encode()}
    for label, data in samples.items():
        megabytes = len(data) / 1e6
        lineup = [
            harness.Contender("ours, count only", ext.count_tokens, lambda n: f"{n:,}"),
            harness.Contender("ours, list of str", ext.tokenize, lambda t: f"{len(t):,}"),
            harness.Contender(
                "bm25s.tokenize (own rules)",
                lambda text: bm25s.tokenize(text, stopwords=None, show_progress=False),
                lambda t: f"{sum(map(len, t.ids)):,}"),
        ]
        # A new str for every call: the UTF-8 form that the first call of a
        # non-ASCII str caches is part of the cost.
        timings = harness.measure(lineup, lambda: data.decode("utf-8"), budget_seconds=3.0)
        print(f"\n{label}, {megabytes:.1f} MB as one text")
        harness.print_throughput(timings, megabytes, note_header="tokens")
        harness.print_ratios([harness.Comparison(f"{label} tokens: ours / {timings[2].contender.name}",
                                                 timings[0], timings[2], None)])


def corpus_section(sentences: list[str], queries: list[str], size: int) -> None:
    rounds = 3 if size <= 100_000 else 1
    # The chunks to index, and after them the ones added to the built index.
    chunks = make_chunks(sentences, size + ADDED_CHUNKS)
    extra = chunks[size:]
    del chunks[size:]
    megabytes = sum(len(c.encode()) for c in chunks) / 1e6
    print(f"\n== {size:,} chunks, {megabytes:.1f} MB ({megabytes * 1e6 / size:.0f} bytes a chunk)")

    # Build: ours (tokenize + index) against bm25s (its tokenizer + index).
    # The rounds alternate, so load from other processes hits both alike.
    ours_seconds, peer_seconds = [], []
    index = None
    for _ in range(rounds):
        index = None
        seconds, index = timed(lambda: ext.Bm25Index(chunks))
        ours_seconds.append(seconds)
        seconds, _ = timed(lambda: new_bm25s().index(
            bm25s.tokenize(chunks, stopwords=None, show_progress=False), show_progress=False))
        peer_seconds.append(seconds)
    # bm25s indexing our tokens (the index that the queries run on).
    tokens = ext.tokenize_many(chunks)
    token_count = sum(map(len, tokens))
    peer = new_bm25s()
    given_seconds, _ = timed(lambda: peer.index(tokens, show_progress=False))
    del tokens
    build = [timing("ours: tokenize + index", ours_seconds),
             timing("bm25s: tokenize + index", peer_seconds),
             timing("bm25s: index only, given our tokens", [given_seconds])]
    print(f"\nbuild: {index.term_count:,} terms, {token_count:,} tokens")
    harness.print_throughput(build, megabytes)
    harness.print_throughput(build, size / 1e3, unit="k chunks")
    harness.print_ratios([harness.Comparison(f"{size:,} chunks, build: ours / bm25s",
                                             build[0], build[1], None)])

    # Queries. The numba backend is a shallow copy of the same bm25s index
    # with the backend switched: its retrieval reads only the shared arrays.
    query_tokens = [sorted(set(ext.tokenize(q))) for q in queries]
    peer_numba = copy.copy(peer)
    peer_numba.backend = "numba"
    peer_numba.retrieve(query_tokens[:2], k=K, show_progress=False)  # compiles

    def ours(batch: list[str]) -> list:
        return [index.search(q, K) for q in batch]

    # Each call gets the same queries in two forms: text for ours, and for
    # bm25s our tokens of it (distinct and ascending, the order we sum in).
    def one_at_a_time(retriever):
        return lambda forms: [retriever.retrieve([t], k=K, show_progress=False)
                              for t in forms[1]]

    def batched(retriever):
        return lambda forms: retriever.retrieve(forms[1], k=K, show_progress=False)

    lineup = [
        harness.Contender("ours, one at a time", lambda forms: ours(forms[0])),
        harness.Contender("bm25s numpy, one at a time", one_at_a_time(peer)),
        harness.Contender("bm25s numpy, batch", batched(peer)),
        harness.Contender("bm25s numba, one at a time", one_at_a_time(peer_numba)),
        harness.Contender("bm25s numba, batch", batched(peer_numba)),
    ]
    timings = harness.measure(lineup, lambda: (queries, query_tokens),
                              min_rounds=2 if size > 100_000 else 3, budget_seconds=4.0)
    print(f"\n{len(queries)} queries of 2-5 words, top {K}")
    harness.print_throughput(timings, len(queries), unit="queries")
    target = QUERY_TARGET_LARGE if size >= 1_000_000 else QUERY_TARGET
    harness.print_ratios([harness.Comparison(
        f"{size:,} chunks, queries: ours / {t.contender.name}", timings[0], t,
        target) for t in timings[1:]])
    for t in timings:
        harness.record_point("keyword latency (ms per query)", t.contender.name, size,
                             t.best / len(queries) * 1e3)

    # Agreement of the top-10s, checked outside the timed runs.
    ours_results = ours(queries)
    for label, retriever in (("numpy", peer), ("numba", peer_numba)):
        peer_results = retriever.retrieve(query_tokens, k=K, show_progress=False)
        compared = [compare_top_k(o, ids, scores) for o, ids, scores in
                    zip(ours_results, peer_results.documents, peer_results.scores)]
        verdicts = collections.Counter(verdict for verdict, _ in compared)
        deviation = max(deviation for _, deviation in compared)
        print(f"top-{K} against bm25s {label}: {verdicts['same']} of {len(queries)} the same "
              f"chunks, {verdicts['tie']} differing only among tied scores, "
              f"{verdicts['differ']} differing; scores (ours vs bm25s x {K1 + 1:g}) differ by "
              f"at most {deviation:.1e} relative")

    # Adding one chunk at a time to our built index, each timed: new chunk
    # IDs, then new texts for existing chunks. bm25s would re-index all.
    def each_timed(calls) -> list[float]:
        gc.collect()
        gc.disable()
        try:
            seconds = []
            for call in calls:
                start = time.perf_counter()
                call()
                seconds.append(time.perf_counter() - start)
            return seconds
        finally:
            gc.enable()

    add = statistics.median(each_timed(
        (lambda i=i, text=text: index.add_chunk(size + i, text)) for i, text in enumerate(extra)))
    replace = statistics.median(each_timed(
        (lambda i=i, text=text: index.add_chunk(i, text)) for i, text in enumerate(extra[:20])))
    print(f"\nadd 1 chunk to our index of {size:,}: median {add * 1e6:,.1f} us "
          f"({len(extra)} new chunk IDs); replacing a chunk's text: median "
          f"{replace * 1e3:,.2f} ms; bm25s re-indexes all: {given_seconds:,.1f} s given "
          f"tokens, {min(peer_seconds):,.1f} s with its tokenizer "
          f"({given_seconds / add:,.0f}x and {min(peer_seconds) / add:,.0f}x our add)")
    print(f"peak memory of the process so far: {peak_memory_gb():.1f} GB")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=list(SIZES),
                        help="corpus sizes in chunks")
    arguments = parser.parse_args()

    prose_bytes = corpus.prepare_prose().read_bytes()
    prose = prose_bytes.decode("utf-8")
    print(f"bm25s {version('bm25s')} (method lucene, k1 {K1}, b {B}), numpy "
          f"{version('numpy')}, numba {version('numba')}; ours: k1 {K1}, b {B}, no stop words")
    print("MB = 10^6 bytes of UTF-8 text; ratios are speed-ups of ours over the peer")
    tokenizer_section(prose_bytes)

    sentences = sentences_of(prose)
    queries = make_queries(prose)
    print(f"\n{len(sentences):,} sentences of prose; queries such as {queries[0]!r}, "
          f"{queries[1]!r}")
    for size in arguments.sizes:
        corpus_section(sentences, queries, size)
        gc.collect()


if __name__ == "__main__":
    main()
