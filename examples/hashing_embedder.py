"""The examples' offline embedder: feature hashing of words and character
trigrams, deterministic and dependency-free beyond numpy."""

from __future__ import annotations

import hashlib
import math
import re

import numpy as np
import numpy.typing as npt

STOP_WORDS = frozenset("""a about after an and are as at be but by did do does for from has have
he her his how i if in into is it its of on or she so that the their them then there these they
this to was we were what when which who why will with you your""".split())


class HashingEmbedder:
    """Feature hashing: each word (minus common stop words) and each character
    trigram of a word is hashed to one of `dimension` buckets with a hashed
    sign; counts are damped (1 + log) and the vector scaled to unit length.
    Deterministic, offline, and lexical: it knows words, not meanings."""

    name = "feature hashing (words and character trigrams)"

    def __init__(self, dimension: int = 1024) -> None:
        self.dimension = dimension

    def _bucket(self, feature: str) -> tuple[int, float]:
        digest = int.from_bytes(hashlib.blake2b(feature.encode(), digest_size=8).digest(), "little")
        return digest % self.dimension, (1.0 if digest >> 63 else -1.0)

    def embed(self, texts: list[str]) -> npt.NDArray[np.float32]:
        vectors = np.zeros((len(texts), self.dimension), dtype=np.float32)
        for row, text in enumerate(texts):
            counts: dict[str, float] = {}
            for word in re.findall(r"\w+", text.lower()):
                if word in STOP_WORDS:
                    continue
                counts["w:" + word] = counts.get("w:" + word, 0.0) + 1.0
                padded = f"<{word}>"
                for i in range(len(padded) - 2):
                    trigram = "t:" + padded[i:i + 3]
                    counts[trigram] = counts.get(trigram, 0.0) + 0.5
            for feature, count in counts.items():
                bucket, sign = self._bucket(feature)
                vectors[row, bucket] += sign * (1.0 + math.log(count) if count >= 1 else count)
        norms = np.linalg.norm(vectors, axis=1, keepdims=True)
        return np.asarray(vectors / np.where(norms == 0, 1, norms), dtype=np.float32)
