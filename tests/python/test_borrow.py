"""The per-object borrow flag: conflicting calls fail at once, never wait."""

import threading
import time

import pytest


@pytest.mark.parametrize(
    "holder, request_, message",
    [
        ("write_calling", "read", "Already mutably borrowed"),
        ("write_calling", "write", "Already borrowed"),
        ("read_calling", "write", "Already borrowed"),
    ],
)
def test_conflicting_access_is_refused(test_ext, holder, request_, message):
    guarded = test_ext.Guarded()

    def conflicting_call():
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            getattr(guarded, request_)(0.0)

    getattr(guarded, holder)(conflicting_call)
    # Released afterwards: both kinds of access work again.
    guarded.write(0.0)
    guarded.read(0.0)


def test_readers_share(test_ext):
    guarded = test_ext.Guarded()
    guarded.read_calling(lambda: guarded.read(0.0))


def test_second_thread_fails_while_a_writer_runs_without_the_interpreter_lock(test_ext):
    guarded = test_ext.Guarded()
    writer = threading.Thread(target=guarded.write, args=(2.0,))
    writer.start()
    try:
        deadline = time.monotonic() + 5
        while not guarded.held and time.monotonic() < deadline:
            time.sleep(0.001)
        assert guarded.held, "the writer should run while this thread holds the interpreter lock"
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            guarded.read(0.0)
    finally:
        writer.join()
    guarded.read(0.0)
