"""The examples' embedders: a sentence-transformers model when one is at
hand, else the offline feature-hashing embedder.

`pick_embedder()` uses a model only if the sentence-transformers package is
installed and the model is already on this machine (nothing is downloaded);
`pick_embedder("NAME")` insists on that model and may download it.
"""

from __future__ import annotations

import importlib
import os
import sys
from typing import Any, Protocol

import numpy as np
import numpy.typing as npt

from hashing_embedder import HashingEmbedder

DEFAULT_MODEL = "all-MiniLM-L6-v2"


class Embedder(Protocol):
    name: str
    dimension: int

    def embed(self, texts: list[str]) -> npt.NDArray[np.float32]: ...


class SentenceTransformerEmbedder:
    """A sentence-transformers model, loaded by name or path; its vectors
    are scaled to unit length."""

    def __init__(self, model: Any, name: str) -> None:
        self.model = model
        self.name = f"sentence-transformers {name}"
        self.dimension = int(model.get_sentence_embedding_dimension())

    def embed(self, texts: list[str]) -> npt.NDArray[np.float32]:
        vectors = self.model.encode(texts, normalize_embeddings=True, convert_to_numpy=True)
        return np.asarray(vectors, dtype=np.float32)


def _load_model(name: str, offline: bool) -> Any:
    if offline:
        # Only a model already on disk: never reach for the network here.
        os.environ.setdefault("HF_HUB_OFFLINE", "1")
    # Imported by name: an optional package, absent from most installs.
    return importlib.import_module("sentence_transformers").SentenceTransformer(name)


def pick_embedder(model: str | None = None, hashing_dimension: int = 1024) -> Embedder:
    """The named model (exiting with a message if it can't be had), else
    the default model if it is installed locally, else feature hashing."""
    if model is not None:
        try:
            return SentenceTransformerEmbedder(_load_model(model, offline=False), model)
        except ImportError:
            sys.exit(f"--model {model}: the sentence-transformers package is not installed "
                     "(pip install sentence-transformers); without --model the examples use "
                     "the built-in hashing embedder, which needs nothing")
        except Exception as error:  # a missing model, no network, ...
            sys.exit(f"--model {model}: could not load the model: {error}")
    try:
        return SentenceTransformerEmbedder(_load_model(DEFAULT_MODEL, offline=True),
                                           DEFAULT_MODEL)
    except Exception:  # not installed, or the model is not on this machine
        return HashingEmbedder(hashing_dimension)
