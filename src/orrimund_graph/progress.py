"""Progress reports of long work (ingest, build, save, load), and stopping it.

A callback receives a :class:`Progress` before the work starts and after each
step. Returning ``False`` stops the work at that point with
:class:`OperationStoppedError`; what was finished before stays done (records
already added stay in the builder; a save that was stopped before it started
writes nothing). ``progress=True`` shows a tqdm bar instead.
"""

from __future__ import annotations

import importlib
from collections.abc import Callable
from dataclasses import dataclass
from types import TracebackType
from typing import Any, Literal, TypeAlias

from orrimund_graph._native import OrrimundError

__all__ = ["OperationStoppedError", "Progress", "ProgressCallback", "ProgressOption"]

Task = Literal["ingest", "build", "save", "load"]


@dataclass(frozen=True, slots=True)
class Progress:
    """``done`` of ``total`` units of ``task`` are finished."""

    task: Task
    done: int
    total: int | None
    unit: str


ProgressCallback: TypeAlias = Callable[[Progress], bool | None]
"""Receives each report; returning False stops the work."""
ProgressOption: TypeAlias = ProgressCallback | bool | None


class OperationStoppedError(OrrimundError):
    """A progress callback returned False. ``progress`` is the last report."""

    def __init__(self, progress: Progress) -> None:
        super().__init__(
            f"{progress.task} stopped by the progress callback after "
            + (f"{progress.done}" if progress.total is None else f"{progress.done} of {progress.total}")
            + f" {progress.unit}"
        )
        self.progress = progress


def _tqdm_callback(task: Task) -> tuple[ProgressCallback, Callable[[], None]]:
    try:
        tqdm = importlib.import_module("tqdm.auto").tqdm
    except ImportError:
        raise ImportError("progress=True shows a tqdm bar: pip install tqdm") from None
    bar: Any = None

    def update(report: Progress) -> None:
        nonlocal bar
        if bar is None:
            bar = tqdm(total=report.total, desc=task, unit=f" {report.unit}")
        elif bar.total != report.total:
            bar.total = report.total
        bar.update(report.done - bar.n)

    def close() -> None:
        if bar is not None:
            bar.close()

    return update, close


class Reporter:
    """Sends one task's reports to the caller's progress option."""

    def __init__(self, option: ProgressOption, task: Task, total: int | None, unit: str) -> None:
        self._task: Task = task
        self._total = total
        self._unit = unit
        self._close: Callable[[], None] | None = None
        self._callback: ProgressCallback | None
        if option is True:
            self._callback, self._close = _tqdm_callback(task)
        elif option is None or option is False:
            self._callback = None
        elif callable(option):
            self._callback = option
        else:
            raise TypeError("progress must be a callable, True, False or None")

    def report(self, done: int, total: int | None = None) -> None:
        """Reports ``done`` units (of ``total``, when it has become known);
        raises OperationStoppedError when the callback asks to stop and work
        remains."""
        if total is not None:
            self._total = total
        if self._callback is None:
            return
        report = Progress(self._task, done, self._total, self._unit)
        unfinished = self._total is None or done < self._total
        if self._callback(report) is False and unfinished:
            raise OperationStoppedError(report)

    def __enter__(self) -> Reporter:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        if self._close is not None:
            self._close()
