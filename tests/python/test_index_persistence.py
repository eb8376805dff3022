import fcntl
import inspect
import json
import os
import pathlib

import pytest

from orrimund_graph import _native
from orrimund_graph._native import Index


@pytest.fixture
def index():
    ix = Index(3, metric="cosine", encoding="i8")
    ix.add([
        {"id": "fruit", "metadata": {"lang": "en"}, "chunks": [
            {"text": "red apple pie", "embedding": [1, 0, 0]},
            {"text": "green apple", "embedding": [0.9, 0.1, 0], "metadata": {"n": 2}},
        ]},
        {"id": "sky", "metadata": {"lang": "de"}, "chunks": [
            {"text": "blue sky at night", "embedding": [0, 0, 1]},
        ]},
        {"id": "old", "chunks": [{"text": "stale apple", "embedding": [1, 1, 0]}]},
    ])
    ix.delete_document("old")
    return ix


def answers(ix):
    return (
        ix.search([1, 0.2, 0.1], limit=5),
        ix.search([1, 0, 0], where={"lang": "en"}),
        ix.keyword_search("apple sky"),
        ix.hybrid_search("apple", [0.5, 0, 0.5], limit=5),
        (ix.total_chunk_count, ix.active_chunk_count, ix.tombstoned_chunk_count),
    )


def snapshot_dir(root):
    manifest = json.loads((root / "manifest.json").read_text())
    return root / ".snapshots" / manifest["snapshot_id"]


def test_signatures():
    assert str(inspect.signature(Index.save)) == "(self, /, path, *, include_bm25=True)"
    assert str(inspect.signature(Index.load)) == "(path)"
    assert str(inspect.signature(Index.validate)) == "(path)"
    assert str(inspect.signature(Index.compact)) == "(self, /)"
    assert Index.validate.__doc__.endswith("Verifies a saved index without changing it.")


@pytest.mark.parametrize("include_bm25", [True, False])
def test_save_load_round_trip(index, tmp_path, include_bm25):
    report = index.save(tmp_path / "ix", include_bm25=include_bm25)
    assert list(report) == ["manifest_bytes", "vectors_bytes", "chunks_bytes", "records_bytes",
                            "bm25_bytes", "tombstones_bytes", "total_bytes"]
    assert report["total_bytes"] == sum(list(report.values())[:-1])
    assert report["tombstones_bytes"] == 4
    assert (report["bm25_bytes"] > 0) == include_bm25
    data = snapshot_dir(tmp_path / "ix")
    assert report["chunks_bytes"] == (data / "chunks.bin").stat().st_size
    assert Index.validate(str(tmp_path / "ix")) is None
    loaded = Index.load(tmp_path / "ix")
    assert answers(loaded) == answers(index)


def test_compact(index):
    before = answers(index)
    report = index.compact()
    assert report == {
        "chunks_before": 4, "chunks_after": 3, "chunks_removed": 1,
        "estimated_bytes_before": report["estimated_bytes_before"],
        "estimated_bytes_after": report["estimated_bytes_after"],
        "estimated_bytes_reclaimed": report["estimated_bytes_before"]
        - report["estimated_bytes_after"],
    }
    assert list(report) == ["chunks_before", "chunks_after", "chunks_removed",
                            "estimated_bytes_before", "estimated_bytes_after",
                            "estimated_bytes_reclaimed"]
    assert report["estimated_bytes_reclaimed"] > 0
    assert index.tombstoned_chunk_count == 0
    assert answers(index)[:4] == before[:4]
    assert index.compact()["chunks_removed"] == 0


def flip_middle_byte(path):
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0x40
    path.write_bytes(bytes(data))


def truncate_by_one(path):
    path.write_bytes(path.read_bytes()[:-1])


@pytest.mark.parametrize("file, damage, error, message", [
    ("chunks.bin", flip_middle_byte, _native.CorruptIndexError, "SHA-256 checksum mismatch"),
    ("tombstones.bin", truncate_by_one, _native.UnsupportedFormatError,
     "invalid index format: manifest file size 4 does not match"),
    ("../../manifest.json", lambda p: p.write_text("{"), _native.UnsupportedFormatError,
     "could not parse"),
    ("../../manifest.json", lambda p: p.unlink(), _native.PersistenceError,
     "persistence read failed for"),
])
def test_load_and_validate_fail_alike(index, tmp_path, file, damage, error, message):
    index.save(tmp_path)
    damage(snapshot_dir(tmp_path) / file)
    with pytest.raises(error) as loading:
        Index.load(tmp_path)
    with pytest.raises(error) as validating:
        Index.validate(tmp_path)
    assert message in str(loading.value)
    assert str(validating.value) == str(loading.value)


def test_save_while_another_save_holds_the_lock(index, tmp_path):
    index.save(tmp_path)
    with open(tmp_path / ".save.lock", "r+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        with pytest.raises(_native.PersistenceError, match="persistence acquire exclusive save "
                           "lock because another save may already be running failed"):
            index.save(tmp_path)
    index.save(tmp_path)


@pytest.mark.parametrize("call, error, message", [
    (lambda ix: ix.save(b"/tmp/x"), TypeError,
     "argument 'path': expected str or os.PathLike, got bytes"),
    (lambda ix: ix.save("/tmp/x", include_bm25=1), TypeError,
     "argument 'include_bm25': expected bool, got int"),
    (lambda ix: ix.save("/tmp/x", True), TypeError, None),
    (lambda ix: Index.load(3), TypeError, "argument 'path': expected str or os.PathLike, got int"),
])
def test_argument_errors(index, call, error, message):
    with pytest.raises(error) as raised:
        call(index)
    if message is not None:
        assert str(raised.value) == message


def test_save_into_an_unwritable_place(index, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    with pytest.raises(_native.PersistenceError, match="persistence create directory failed"):
        index.save(blocker / "ix")


def test_loads_during_saves_see_one_whole_index_or_a_retryable_error(index, tmp_path):
    import threading

    other = Index(3, metric="cosine", encoding="i8")
    other.add([{"id": f"d{i}", "chunks": [{"text": f"word{i} apple", "embedding": [i, 1, 0]}]}
               for i in range(50)])
    index.save(tmp_path)
    states = [answers(index), answers(other)]
    stop = threading.Event()
    failures = []

    def keep_saving():
        try:
            while not stop.is_set():
                other.save(tmp_path)
                index.save(tmp_path)
        except Exception as error:  # reported below
            failures.append(error)

    saver = threading.Thread(target=keep_saving)
    saver.start()
    loaded = retried = 0
    try:
        while loaded < 40:
            try:
                state = answers(Index.load(tmp_path))
            except (_native.PersistenceError, _native.UnsupportedFormatError):
                # The snapshot the manifest named was removed by the save's
                # clean-up: loading again reads the new one.
                retried += 1
                continue
            assert state in states
            loaded += 1
    finally:
        stop.set()
        saver.join()
    assert not failures


class PathLike:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


# A NUL ends a name for the operating system, so "good\0zzz" would reach
# "good": every path argument refuses it as open() does, before touching disk.
@pytest.mark.parametrize("wrap", [str, PathLike], ids=["str", "PathLike"])
@pytest.mark.parametrize("call", [
    lambda ix, path: ix.save(path),
    lambda ix, path: Index.load(path),
    lambda ix, path: Index.validate(path),
], ids=["save", "load", "validate"])
def test_paths_with_a_nul_are_refused(index, tmp_path, call, wrap):
    index.save(tmp_path / "good")
    before = sorted(p.name for p in tmp_path.iterdir())
    with pytest.raises(ValueError) as raised:
        call(index, wrap(str(tmp_path / "good") + "\0zzz"))
    assert type(raised.value) is ValueError
    assert str(raised.value) == "embedded null byte"
    with pytest.raises(ValueError, match="^embedded null byte$"):
        call(index, wrap(str(tmp_path / "a") + "\0b"))
    assert sorted(p.name for p in tmp_path.iterdir()) == before
