"""Bulk ingestion of JSON records into a retrieval database, against what a
user would write without it: json.loads and Index.add, side by side in one run.

Data (seeded, the same on every run and machine with the same prose): RECORDS
records of one chunk each. A chunk carries a prose chunk of bench/corpus.py
(at most 200 characters), a 384-component unit embedding and a little
metadata: "year" and "lang" on the record, "bucket" on the chunk. Embedding
components are written as json.dumps writes float32 values widened to Python
floats (e.g. -0.05028738081455231), which is what a list of model outputs
gives. The records are cut into batches of BATCH records, each one JSON text.

Contenders, each ingesting every batch into a fresh database per call
(cosine, int8, the defaults of both classes):
- ours: _RetrievalDatabaseBuilder.add(text) per batch, then build(); the text
  is an array of record batches (record JSON, projected metadata, chunks);
- baseline: Index.add(json.loads(text)) per batch; the text holds the same
  records as Index document dictionaries (plain metadata values), so the
  baseline reads its own natural format and needs no reshaping.

Reported: MB/s of each side's own JSON, chunks/s, and the speed-up of ours
over the baseline (target >= 3x on the best calls). A second table splits one
batch's cost: ours reading only (the batch with a malformed batch appended,
refused once everything before it was read) against json.loads alone.

    python bench/retrieval_ingest_bench.py           # 100,000 records (~2 minutes)
    python bench/retrieval_ingest_bench.py --quick   # 20,000 records
"""

from __future__ import annotations

import argparse
import json
import random

import numpy as np

DIM = 384
SEED = 11
TARGET = 3.0  # speed-up of ours over json.loads + Index.add, on the best calls


# ---- Data ----

def prose_texts() -> list[str]:
    import corpus
    from orrimund_graph import chunk_text
    return [c["text"] for c in chunk_text(corpus.load_prose(), max_characters=200)]


def embedding_texts(rng: np.random.Generator, count: int) -> list[str]:
    """JSON arrays of unit float32 vectors, as json.dumps(vector.tolist())."""
    texts = []
    for start in range(0, count, 10_000):
        rows = rng.standard_normal((min(10_000, count - start), DIM), dtype=np.float32)
        rows /= np.linalg.norm(rows, axis=1, keepdims=True)
        texts.extend(json.dumps(row) for row in rows.tolist())
    return texts


def make_batches(records: int, batch: int) -> tuple[list[str], list[str]]:
    """(ours, baseline): the same records as record-batch JSON and as Index
    document JSON, BATCH records per text."""
    texts = prose_texts()
    rng = np.random.default_rng(SEED)
    picker = random.Random(SEED)
    embeddings = embedding_texts(rng, records)
    ours, baseline = [], []
    for start in range(0, records, batch):
        ours_items, baseline_items = [], []
        for i in range(start, min(start + batch, records)):
            text = json.dumps(picker.choice(texts))
            year, lang, bucket = 2000 + i % 25, ("en", "de", "fr")[i % 3], i % 100
            ours_items.append(
                f'{{"record":{{"id":"rec-{i}","record_type":"Passage","fields":{{}},'
                f'"content":null}},"projected_metadata":{{"year":{{"Integer":{year}}},'
                f'"lang":{{"String":"{lang}"}}}},"chunks":[{{"key":"0","text":{text},'
                f'"embedding":{embeddings[i]},"metadata":{{"bucket":{{"Integer":{bucket}}}}}}}]}}')
            baseline_items.append(
                f'{{"id":"rec-{i}","metadata":{{"year":{year},"lang":"{lang}"}},'
                f'"chunks":[{{"text":{text},"embedding":{embeddings[i]},'
                f'"metadata":{{"bucket":{bucket}}}}}]}}')
        ours.append("[" + ",".join(ours_items) + "]")
        baseline.append("[" + ",".join(baseline_items) + "]")
    return ours, baseline


# ---- Reporting ----

def table(header: list[str], rows: list[list[str]]) -> None:
    widths = [max(len(r[i]) for r in [header] + rows) for i in range(len(header))]

    def line(row):
        return "  ".join([row[0].ljust(widths[0])] +
                         [c.rjust(w) for c, w in zip(row[1:], widths[1:])]).rstrip()

    print("\n".join([line(header), "  ".join("-" * w for w in widths)] + [line(r) for r in rows]))


def rates(timings, megabytes: dict[str, float], chunks: int) -> None:
    rows = []
    for t in timings:
        mb = megabytes[t.contender.name]
        rows.append([t.contender.name, f"{mb:,.1f}", f"{t.best:,.3f}", f"{mb / t.best:,.1f}",
                     f"{mb / t.median:,.1f}", f"{chunks / t.best:,.0f}",
                     f"{chunks / t.median:,.0f}", str(len(t.seconds))])
    table(["contender", "JSON MB", "best s", "best MB/s", "median MB/s", "best chunks/s",
           "median chunks/s", "calls"], rows)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="20,000 records")
    parser.add_argument("--records", type=int, help="number of records (default 100,000)")
    parser.add_argument("--batch", type=int, default=5_000, help="records per JSON text")
    args = parser.parse_args()
    records = args.records or (20_000 if args.quick else 100_000)

    import harness
    from orrimund_graph import Index
    from orrimund_graph._native import _RetrievalDatabaseBuilder

    print(f"{records:,} records x 1 chunk, {DIM}-float embeddings, {args.batch:,} records per "
          "JSON text; cosine, int8; one thread", flush=True)
    ours_texts, baseline_texts = make_batches(records, args.batch)
    megabytes = {
        "ours: builder.add + build": sum(map(len, ours_texts)) / 1e6,
        "baseline: json.loads + Index.add": sum(map(len, baseline_texts)) / 1e6,
    }

    def ours(_):
        builder = _RetrievalDatabaseBuilder("bench")
        for text in ours_texts:
            builder.add(text)
        return builder.build()

    def baseline(_):
        index = Index(DIM)
        for text in baseline_texts:
            index.add(json.loads(text))
        return index

    # A first ingestion of each, untimed: same results, and warm allocators.
    check = ours(None).semantic_search([1.0] + [0.0] * (DIM - 1), limit=5)
    expected = baseline(None).search([1.0] + [0.0] * (DIM - 1), limit=5)
    assert [h["text"] for h in check] == [h["text"] for h in expected]

    print("\n-- whole data set per call\n")
    names = list(megabytes)
    timings = harness.measure(
        [harness.Contender(names[0], ours), harness.Contender(names[1], baseline)],
        lambda: None, min_rounds=3, max_rounds=8, budget_seconds=20.0)
    rates(timings, megabytes, records)

    print("\n-- one batch per call: reading only\n")
    sample = range(min(4, len(ours_texts)))
    # A malformed batch at the end: add() reads everything before it, then
    # refuses the text without writing.
    refused = [ours_texts[i][:-1] + ",{}]" for i in sample]
    builder = _RetrievalDatabaseBuilder("bench")

    def read_only(i):
        try:
            builder.add(refused[i])
        except ValueError:
            return
        raise AssertionError("the malformed batch was accepted")

    cycle = iter(int(i) for i in np.resize(np.array(list(sample)), 10_000))
    batch_timings = harness.measure(
        [harness.Contender("ours: reading in add()", read_only),
         harness.Contender("json.loads", lambda i: json.loads(baseline_texts[i]))],
        lambda: next(cycle), min_rounds=5, max_rounds=30, budget_seconds=5.0)
    batch_records = min(args.batch, records)
    batch_megabytes = {
        "ours: reading in add()": sum(len(ours_texts[i]) for i in sample) / len(sample) / 1e6,
        "json.loads": sum(len(baseline_texts[i]) for i in sample) / len(sample) / 1e6,
    }
    rates(batch_timings, batch_megabytes, batch_records)

    print()
    harness.print_ratios([harness.Comparison("ours vs json.loads + Index.add (whole data set)",
                                             timings[0], timings[1], TARGET)])


if __name__ == "__main__":
    main()
