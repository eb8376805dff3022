"""Value types shared between Python callers and the native engine."""

from __future__ import annotations

import datetime as _dt
import operator as _operator
from typing import Any

__all__ = ["TimestampMillis"]

_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)
_ONE_MILLISECOND = _dt.timedelta(milliseconds=1)
_I64_MIN = -(2**63)
_I64_MAX = 2**63 - 1


class TimestampMillis:
    """A point in time as whole milliseconds since the Unix epoch (UTC).

    Metadata values of this type are stored as timestamps rather than plain
    integers. The engine recognises any object with an integer attribute
    ``__orrimund_timestamp_millis__``.
    """

    __slots__ = ("_millis",)
    _millis: int

    def __init__(self, millis: int, /) -> None:
        if isinstance(millis, bool):
            raise TypeError("TimestampMillis expects an int, got bool")
        try:
            value = _operator.index(millis)
        except TypeError:
            raise TypeError(
                f"TimestampMillis expects an int, got {type(millis).__name__}"
            ) from None
        if not _I64_MIN <= value <= _I64_MAX:
            raise OverflowError("TimestampMillis must fit in a signed 64-bit integer")
        object.__setattr__(self, "_millis", value)

    @property
    def __orrimund_timestamp_millis__(self) -> int:
        return self._millis

    @property
    def millis(self) -> int:
        """Milliseconds since 1970-01-01T00:00:00Z."""
        return self._millis

    @classmethod
    def from_datetime(cls, value: _dt.datetime, /) -> TimestampMillis:
        """The timestamp of an aware datetime, truncated toward the past to whole
        milliseconds. Naive datetimes are refused: their time zone is unknown."""
        # Callers without a type checker can pass anything; refuse it by name.
        if not isinstance(value, _dt.datetime):  # pyright: ignore[reportUnnecessaryIsInstance]
            raise TypeError(f"expected datetime, got {type(value).__name__}")
        if value.tzinfo is None or value.utcoffset() is None:
            raise ValueError("naive datetime has no time zone; attach one (e.g. timezone.utc)")
        return cls((value - _EPOCH) // _ONE_MILLISECOND)

    def to_datetime(self) -> _dt.datetime:
        """The timestamp as an aware datetime in UTC."""
        return _EPOCH + _dt.timedelta(milliseconds=self._millis)

    def __setattr__(self, name: str, value: Any) -> None:
        raise AttributeError("TimestampMillis is immutable")

    def __repr__(self) -> str:
        return f"TimestampMillis({self._millis})"

    def __eq__(self, other: object) -> bool:
        if isinstance(other, TimestampMillis):
            return self._millis == other._millis
        return NotImplemented

    def __lt__(self, other: object) -> bool:
        if isinstance(other, TimestampMillis):
            return self._millis < other._millis
        return NotImplemented

    def __le__(self, other: object) -> bool:
        if isinstance(other, TimestampMillis):
            return self._millis <= other._millis
        return NotImplemented

    def __gt__(self, other: object) -> bool:
        if isinstance(other, TimestampMillis):
            return self._millis > other._millis
        return NotImplemented

    def __ge__(self, other: object) -> bool:
        if isinstance(other, TimestampMillis):
            return self._millis >= other._millis
        return NotImplemented

    def __hash__(self) -> int:
        return hash((TimestampMillis, self._millis))

    def __reduce__(self) -> tuple[type[TimestampMillis], tuple[int]]:
        return (TimestampMillis, (self._millis,))
