import datetime as dt
import pickle

import pytest

from orrimund_graph.graph_types import TimestampMillis

UTC = dt.timezone.utc


def test_carries_the_millisecond_attribute_the_engine_reads():
    stamp = TimestampMillis(5)
    assert stamp.__orrimund_timestamp_millis__ == 5
    assert stamp.millis == 5
    assert repr(stamp) == "TimestampMillis(5)"


def test_equality_hashing_ordering_and_pickling():
    assert TimestampMillis(5) == TimestampMillis(5)
    assert TimestampMillis(5) != TimestampMillis(6)
    assert TimestampMillis(5) != 5
    assert len({TimestampMillis(5), TimestampMillis(5), TimestampMillis(-1)}) == 2
    assert sorted([TimestampMillis(3), TimestampMillis(-2)]) == [TimestampMillis(-2), TimestampMillis(3)]
    assert pickle.loads(pickle.dumps(TimestampMillis(7))) == TimestampMillis(7)


@pytest.mark.parametrize(
    "moment, millis",
    [
        (dt.datetime(1970, 1, 1, tzinfo=UTC), 0),
        (dt.datetime(2024, 2, 29, 12, 30, 15, 123456, tzinfo=UTC), 1709209815123),
        (dt.datetime(1969, 12, 31, 23, 59, 59, 999500, tzinfo=UTC), -1),
        (dt.datetime(2000, 1, 1, 2, tzinfo=dt.timezone(dt.timedelta(hours=2))), 946684800000),
    ],
)
def test_datetime_conversions(moment, millis):
    stamp = TimestampMillis.from_datetime(moment)
    assert stamp.millis == millis
    back = stamp.to_datetime()
    assert back.tzinfo is UTC
    assert back == moment.replace(microsecond=moment.microsecond // 1000 * 1000)


@pytest.mark.parametrize(
    "value, error",
    [(1.5, TypeError), (True, TypeError), ("5", TypeError), (2**63, OverflowError), (-(2**63) - 1, OverflowError)],
)
def test_refuses_non_integers_and_values_outside_int64(value, error):
    with pytest.raises(error):
        TimestampMillis(value)


def test_refuses_naive_datetimes_and_is_immutable():
    with pytest.raises(ValueError, match="naive datetime"):
        TimestampMillis.from_datetime(dt.datetime(2020, 1, 1))
    with pytest.raises(AttributeError):
        TimestampMillis(1)._millis = 2
