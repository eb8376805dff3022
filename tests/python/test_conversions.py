"""Conversions between Python values and core values, through the test extension."""

import array
import enum
import re
import struct
from decimal import Decimal

import pytest

from orrimund_graph import _native, graph_types
from orrimund_graph.graph_types import TimestampMillis

METADATA_TYPE_MESSAGE = "metadata values must be str, int, float, bool, or TimestampMillis"
NESTING_MESSAGE = "$and/$or nesting deeper than 64 levels is not supported"


def f32(value):
    """`value` rounded to single precision and widened back."""
    return struct.unpack("f", struct.pack("f", value))[0]


def raises_exactly(cls, message):
    return pytest.raises(cls, match=f"^{re.escape(message)}$")


class Marked:
    """Carries the timestamp marker attribute with any value."""

    def __init__(self, millis):
        self.__orrimund_timestamp_millis__ = millis

    def __repr__(self):
        return f"Marked({self.__orrimund_timestamp_millis__!r})"


class HasIndex:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"HasIndex({self.value})"


class Weekday(enum.IntEnum):
    MONDAY = 1


class Text(str):
    pass


class Real(float):
    pass


class MarkedInt(int):
    __orrimund_timestamp_millis__ = 7


class FailingLookup:
    def __init__(self, error):
        self.error = error

    def __getattr__(self, name):
        raise self.error

    def __repr__(self):
        return f"FailingLookup({self.error!r})"


class Mutating:
    """A timestamp whose marker lookup runs `action` first."""

    def __init__(self, action):
        self.action = action

    @property
    def __orrimund_timestamp_millis__(self):
        self.action()
        return 1


# ---- Metric and encoding names ---------------------------------------------


@pytest.mark.parametrize(
    "name, metric",
    [
        ("cosine", "Cosine"),
        ("COSINE", "Cosine"),
        ("dot_product", "DotProduct"),
        ("DOT_PRODUCT", "DotProduct"),
        ("Dot-Product", "DotProduct"),
        ("dotproduct", "DotProduct"),
    ],
)
def test_metric_names(test_ext, name, metric):
    assert test_ext.parse_metric(name) == metric


@pytest.mark.parametrize(
    "name, encoding",
    [
        ("f32", "F32"),
        ("F16", "F16"),
        ("bf16", "BF16"),
        ("i8", "I8ScalarQuantized"),
        ("I8ScalarQuantized", "I8ScalarQuantized"),
        ("I8_Scalar_Quantized", "I8ScalarQuantized"),
        ("binary", "BinaryQuantized"),
        ("BinaryQuantized", "BinaryQuantized"),
        ("binary_quantized", "BinaryQuantized"),
    ],
)
def test_encoding_names(test_ext, name, encoding):
    assert test_ext.parse_encoding(name) == encoding


@pytest.mark.parametrize(
    "function, name, message",
    [
        ("parse_metric", "L2", "unsupported metric 'L2'; expected 'cosine' or 'dot_product'"),
        ("parse_metric", "", "unsupported metric ''; expected 'cosine' or 'dot_product'"),
        ("parse_metric", "dot product",
         "unsupported metric 'dot product'; expected 'cosine' or 'dot_product'"),
        ("parse_encoding", "Int8",
         "unsupported encoding 'Int8'; expected 'f32', 'f16', 'bf16', 'i8', or 'binary'"),
        ("parse_encoding", "i8-scalar-quantized",
         "unsupported encoding 'i8-scalar-quantized'; expected 'f32', 'f16', 'bf16', 'i8', or "
         "'binary'"),
    ],
)
def test_unknown_names_are_quoted_as_given(test_ext, function, name, message):
    with raises_exactly(ValueError, message):
        getattr(test_ext, function)(name)


# ---- Dictionary items ------------------------------------------------------


def test_required_item(test_ext):
    value = object()
    assert test_ext.required_item({"id": value}, "id") is value
    assert test_ext.required_item({"id": None}, "id") is None
    with pytest.raises(KeyError) as raised:
        test_ext.required_item({"ID": 1}, "id")
    assert raised.value.args == ("missing required key 'id'",)


@pytest.mark.parametrize(
    "document, expected",
    [
        ({}, "{}"),
        ({"metadata": {}}, "{}"),
        ({"metadata": {"a": 1}}, "{'a': Integer(1)}"),
    ],
)
def test_optional_metadata(test_ext, document, expected):
    assert test_ext.optional_metadata_repr(document) == expected


def test_optional_metadata_refuses_none(test_ext):
    with raises_exactly(TypeError, "metadata must be a dictionary"):
        test_ext.optional_metadata_repr({"metadata": None})


# ---- Metadata values -------------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [
        (True, "Boolean(true)"),
        (False, "Boolean(false)"),
        ("en", "String('en')"),
        ("", "String('')"),
        (Text("sub"), "String('sub')"),
        (0, "Integer(0)"),
        (2**63 - 1, "Integer(9223372036854775807)"),
        (-(2**63), "Integer(-9223372036854775808)"),
        (Weekday.MONDAY, "Integer(1)"),
        (1.5, "Float(1.5)"),
        (-0.0, "Float(-0)"),
        (float("inf"), "Float(inf)"),
        (Real(2.5), "Float(2.5)"),
        (TimestampMillis(5), "TimestampMillis(5)"),
        (TimestampMillis(-(2**63)), "TimestampMillis(-9223372036854775808)"),
        (Marked(5), "TimestampMillis(5)"),
        (Marked(HasIndex(6)), "TimestampMillis(6)"),
        # The marker is tested before the value's own type.
        (MarkedInt(3), "TimestampMillis(7)"),
    ],
    ids=repr,
)
def test_metadata_values(test_ext, value, expected):
    assert test_ext.parse_metadata_value_repr(value) == expected


@pytest.mark.parametrize(
    "value, cls, message",
    [
        (None, TypeError, METADATA_TYPE_MESSAGE),
        ([1], TypeError, METADATA_TYPE_MESSAGE),
        (b"bytes", TypeError, METADATA_TYPE_MESSAGE),
        (Decimal("1.5"), TypeError, METADATA_TYPE_MESSAGE),
        (HasIndex(1), TypeError, METADATA_TYPE_MESSAGE),
        (FailingLookup(AttributeError("absent")), TypeError, METADATA_TYPE_MESSAGE),
        (2**63, OverflowError, "metadata int does not fit in a signed 64-bit integer"),
        (-(2**63) - 1, OverflowError, "metadata int does not fit in a signed 64-bit integer"),
        (Marked(2**63), OverflowError,
         "__orrimund_timestamp_millis__ does not fit in a signed 64-bit integer"),
        (Marked("5"), TypeError, "__orrimund_timestamp_millis__ must be an int, got str"),
        (Marked(5.0), TypeError, "__orrimund_timestamp_millis__ must be an int, got float"),
        (FailingLookup(ValueError("lookup failed")), ValueError, "lookup failed"),
        (FailingLookup(KeyError("k")), KeyError, "'k'"),
    ],
    ids=repr,
)
def test_metadata_value_errors(test_ext, value, cls, message):
    with raises_exactly(cls, message):
        test_ext.parse_metadata_value_repr(value)


def test_metadata_maps_are_ordered_by_key_bytes(test_ext):
    assert (test_ext.parse_metadata_repr({"z": 1, "é": 2, "a": 3, "B": 4})
            == "{'B': Integer(4), 'a': Integer(3), 'z': Integer(1), 'é': Integer(2)}")


@pytest.mark.parametrize(
    "metadata, cls, message",
    [
        (None, TypeError, "metadata must be a dictionary"),
        ([("a", 1)], TypeError, "metadata must be a dictionary"),
        ({1: "x"}, TypeError, "metadata keys must be strings"),
        ({"a": 1, "b": None}, TypeError, METADATA_TYPE_MESSAGE),
        ({"n": 2**63}, OverflowError, "metadata int does not fit in a signed 64-bit integer"),
    ],
)
def test_metadata_map_errors(test_ext, metadata, cls, message):
    with raises_exactly(cls, message):
        test_ext.parse_metadata_repr(metadata)


def test_metadata_round_trip_keeps_kinds(test_ext):
    result = test_ext.metadata_roundtrip(
        {"z": "s", "flag": True, "n": 5, "x": 0.25, "when": Marked(5), "ts": TimestampMillis(-1)}
    )
    assert list(result) == ["flag", "n", "ts", "when", "x", "z"]
    assert result == {"flag": True, "n": 5, "ts": TimestampMillis(-1),
                      "when": TimestampMillis(5), "x": 0.25, "z": "s"}
    assert [type(result[key]) for key in result] == [bool, int, TimestampMillis,
                                                      TimestampMillis, float, str]


def test_timestamp_conversion_errors_propagate(test_ext, monkeypatch):
    def refuse(millis):
        raise RuntimeError(f"refused {millis}")

    monkeypatch.setattr(graph_types, "TimestampMillis", refuse)
    assert test_ext.metadata_roundtrip({"n": 5}) == {"n": 5}
    with raises_exactly(RuntimeError, "refused 5"):
        test_ext.metadata_roundtrip({"t": Marked(5)})


# ---- Dictionaries that change while they are read ------------------------------
# Each builder returns the test extension function and its argument; the
# Mutating value changes the dict it sits in while it is being converted.


def _later_entry_removed():
    d = {}
    d.update(a=Mutating(lambda: d.pop("b")), b=1)
    return "parse_metadata_repr", d


def _own_entry_removed():
    d = {}
    d["a"] = Mutating(d.clear)  # the value must stay alive while it is read
    return "parse_metadata_repr", d


def _entry_replaced():
    d = {}

    def replace():
        del d["a"]
        d["c"] = 3

    d.update(a=1, b=Mutating(replace))
    return "parse_metadata_repr", d


def _filter_entry_removed():
    where = {}
    where.update(a=Mutating(lambda: where.pop("b")), b=1)
    return "parse_filter_repr", where


def _operator_removed():
    operators = {}
    operators["$eq"] = Mutating(operators.clear)
    return "parse_filter_repr", {"f": operators}


def _operator_replaced():
    operators = {}

    def replace():
        del operators["$eq"]
        operators["$in"] = []

    operators.update({"$eq": 1, "$ne": Mutating(replace)})
    return "parse_filter_repr", {"f": operators}


@pytest.mark.parametrize(
    "build, message",
    [
        (_later_entry_removed, "dictionary changed size during iteration"),
        (_own_entry_removed, "dictionary changed size during iteration"),
        (_entry_replaced, "dictionary keys changed during iteration"),
        (_filter_entry_removed, "dictionary changed size during iteration"),
        (_operator_removed, "dictionary changed size during iteration"),
        (_operator_replaced, "dictionary keys changed during iteration"),
    ],
    ids=lambda case: case.__name__.strip("_") if callable(case) else None,
)
def test_dicts_changed_while_read_raise(test_ext, build, message):
    function, argument = build()
    with raises_exactly(RuntimeError, message):
        getattr(test_ext, function)(argument)


# ---- Filters ---------------------------------------------------------------


@pytest.mark.parametrize(
    "where, expected",
    [
        ({"lang": "en"}, "Equals('lang', String('en'))"),
        ({"lang": {"$eq": "en"}}, "Equals('lang', String('en'))"),
        ({"lang": {"$ne": "en"}}, "NotEquals('lang', String('en'))"),
        ({"n": {"$in": [1, 2.5, True]}}, "In('n', [Integer(1), Float(2.5), Boolean(true)])"),
        ({"n": {"$in": []}}, "In('n', [])"),
        ({"n": {"$exists": True}}, "Exists('n')"),
        ({"t": TimestampMillis(5)}, "Equals('t', TimestampMillis(5))"),
        ({"n": 1.0}, "Equals('n', Float(1))"),
        ({"year": {"$gte": 2020, "$lte": 2022}},
         "Range('year', Integer(2020), Integer(2022))"),
        ({"year": {"$lte": 2022.5}}, "Range('year', None, Float(2022.5))"),
        # Bounds are not type-checked here; the core refuses them when searching.
        ({"year": {"$gte": "2020"}}, "Range('year', String('2020'), None)"),
        # The range comes after the other conditions of its dictionary.
        ({"year": {"$gte": 2020, "$eq": 2021}},
         "And(Equals('year', Integer(2021)), Range('year', Integer(2020), None))"),
        ({"n": {"$lte": 1, "$exists": True, "$ne": 3, "$in": [4]}},
         "And(Exists('n'), NotEquals('n', Integer(3)), In('n', [Integer(4)]), "
         "Range('n', None, Integer(1)))"),
        # Top-level entries in dictionary order; a field's range stays with its field.
        ({"b": 1, "a": {"$gte": 0}, "c": 2},
         "And(Equals('b', Integer(1)), Range('a', Integer(0), None), Equals('c', Integer(2)))"),
        ({"$and": []}, "And()"),
        ({"$or": []}, "Or()"),
        ({"$or": [{"a": 1}, {"$and": [{"b": True}, {"c": {"$ne": 0.5}}]}], "d": "x"},
         "And(Or(Equals('a', Integer(1)), And(Equals('b', Boolean(true)), "
         "NotEquals('c', Float(0.5)))), Equals('d', String('x')))"),
        # Only "$and" and "$or" are operators at the top level.
        ({"$not": 1}, "Equals('$not', Integer(1))"),
    ],
    ids=repr,
)
def test_filters(test_ext, where, expected):
    assert test_ext.parse_filter_repr(where) == expected


class SubList(list):
    pass


def test_list_subclasses_are_lists(test_ext):
    where = {"$or": SubList([{"n": {"$in": SubList([1])}}])}
    assert test_ext.parse_filter_repr(where) == "Or(In('n', [Integer(1)]))"


@pytest.mark.parametrize(
    "where, cls, message",
    [
        ([], TypeError, "where must be a dictionary"),
        (None, TypeError, "where must be a dictionary"),
        ({}, _native.FilterError, "where filter cannot be empty"),
        ({1: "x"}, TypeError, "filter keys must be strings"),
        ({"f": {}}, _native.FilterError, "field filter cannot be empty"),
        ({"f": {1: 2}}, TypeError, "filter operators must be strings"),
        ({"$and": {"a": 1}}, _native.FilterError, "$and value must be a list"),
        ({"$or": ({"a": 1},)}, _native.FilterError, "$or value must be a list"),
        ({"n": {"$in": (1, 2)}}, _native.FilterError, "$in value must be a list"),
        ({"n": {"$exists": 1}}, _native.FilterError, "$exists value must be a boolean"),
        ({"n": {"$exists": False}}, _native.FilterError,
         "$exists: false is not supported by Orrimund V1 filters"),
        ({"n": {"$gt": 1}}, _native.FilterError, "unsupported filter operator '$gt'"),
        ({"n": {"$lt": 1}}, _native.FilterError, "unsupported filter operator '$lt'"),
        ({"n": {"eq": 1}}, _native.FilterError, "unsupported filter operator 'eq'"),
        # The first bad operator in dictionary order is reported.
        ({"n": {"$eq": 1, "$gt": 1, "$in": 5}}, _native.FilterError,
         "unsupported filter operator '$gt'"),
        ({"n": None}, TypeError, METADATA_TYPE_MESSAGE),
        ({"n": {"$eq": {"x": 1}}}, TypeError, METADATA_TYPE_MESSAGE),
        ({"n": {"$in": [1, None]}}, TypeError, METADATA_TYPE_MESSAGE),
        ({"n": {"$gte": [1]}}, TypeError, METADATA_TYPE_MESSAGE),
        ({"n": 2**64}, OverflowError, "metadata int does not fit in a signed 64-bit integer"),
        ({"$and": [{}]}, _native.FilterError, "where filter cannot be empty"),
        ({"$or": [{"a": 1}, 1]}, TypeError, "where must be a dictionary"),
        ({"$or": [{"a": {"$in": {}}}]}, _native.FilterError, "$in value must be a list"),
    ],
    ids=repr,
)
def test_filter_errors(test_ext, where, cls, message):
    with raises_exactly(cls, message):
        test_ext.parse_filter_repr(where)


def test_filter_lists(test_ext):
    assert (test_ext.parse_filter_list_repr([{"a": 1}, {"b": {"$exists": True}}], "$or")
            == "[Equals('a', Integer(1)), Exists('b')]")
    assert test_ext.parse_filter_list_repr([], "$and") == "[]"
    with raises_exactly(_native.FilterError, "$or value must be a list"):
        test_ext.parse_filter_list_repr({"a": 1}, "$or")


def test_optional_filters(test_ext):
    assert test_ext.parse_optional_filter_repr() is None
    assert test_ext.parse_optional_filter_repr(None) is None
    assert test_ext.parse_optional_filter_repr({"a": 1}) == "Equals('a', Integer(1))"
    with raises_exactly(_native.FilterError, "where filter cannot be empty"):
        test_ext.parse_optional_filter_repr({})


def nested(levels, leaf=None):
    where = leaf or {"a": 1}
    for level in range(levels):
        where = {"$and" if level % 2 else "$or": [where]}
    return where


def test_nesting_up_to_the_limit_is_accepted(test_ext):
    expected = "Equals('a', Integer(1))"
    for level in range(64):
        expected = f"{'And' if level % 2 else 'Or'}({expected})"
    assert test_ext.parse_filter_repr(nested(64)) == expected


@pytest.mark.parametrize("levels", [65, 10_000])
def test_deeper_nesting_is_refused(test_ext, levels):
    with raises_exactly(_native.FilterError, NESTING_MESSAGE):
        test_ext.parse_filter_repr(nested(levels))


def test_self_containing_filter_is_refused(test_ext):
    where = {}
    where["$or"] = [where]
    with raises_exactly(_native.FilterError, NESTING_MESSAGE):
        test_ext.parse_filter_repr(where)


def test_list_shrinking_while_read_is_safe(test_ext):
    children = []
    children.extend([{"a": Mutating(children.clear)}, {"b": 2}])
    assert test_ext.parse_filter_repr({"$and": children}) == "And(Equals('a', TimestampMillis(1)))"


# ---- Embeddings ------------------------------------------------------------


class Halves:
    def __float__(self):
        return 0.5

    def __repr__(self):
        return "Halves()"


def case_id(value):
    if isinstance(value, memoryview):
        return f"memoryview({value.format!r}, {value.shape}, {value.strides})"
    return repr(value)


def memoryview_of(fmt, values, shape=None):
    view = memoryview(array.array(fmt, values))
    return view.cast("B").cast(fmt, shape) if shape else view


@pytest.mark.parametrize(
    "embedding, values, borrowed",
    [
        ([1, 2.5, 0.1], [1.0, 2.5, f32(0.1)], False),
        ((0.5, -2), [0.5, -2.0], False),
        (range(3), [0.0, 1.0, 2.0], False),
        ([Halves(), Decimal("0.25")], [0.5, 0.25], False),
        ([1e300, -1e300], [float("inf"), float("-inf")], False),
        ([], [], False),
        (array.array("f", [1.0, 0.1]), [1.0, f32(0.1)], True),
        (memoryview_of("f", [3.0]), [3.0], True),
        (array.array("d", [0.1, -4.0]), [f32(0.1), -4.0], False),
        (array.array("b", [-128, 127]), [-128.0, 127.0], False),
        (array.array("H", [65535]), [65535.0], False),
        (array.array("q", [-(2**40)]), [float(-(2**40))], False),
        (array.array("Q", [2**64 - 1]), [f32(2.0**64)], False),
    ],
    ids=case_id,
)
def test_embeddings(test_ext, embedding, values, borrowed):
    assert test_ext.embedding(embedding) == (values, borrowed)


class FailingFloat:
    def __float__(self):
        raise ValueError("no float")

    def __repr__(self):
        return "FailingFloat()"


@pytest.mark.parametrize(
    "embedding, cls, message",
    [
        ("1.0", TypeError, "Can't extract `str` to `Vec`"),
        (Text("x"), TypeError, "Can't extract `str` to `Vec`"),
        (5, TypeError, "'embedding' must be a sequence of floats"),
        (None, TypeError, "'embedding' must be a sequence of floats"),
        ({"a": 1.0}, TypeError, "'embedding' must be a sequence of floats"),
        ({1.0}, TypeError, "'embedding' must be a sequence of floats"),
        ([1.0, "2"], TypeError, "'embedding' must be a sequence of floats"),
        ([1.0, None], TypeError, "'embedding' must be a sequence of floats"),
        ([[1.0]], TypeError, "'embedding' must be a sequence of floats"),
        ([10**400], TypeError, "'embedding' must be a sequence of floats"),
        ([FailingFloat()], ValueError, "no float"),
        (memoryview_of("f", [1, 2, 3, 4], [2, 2]), TypeError,
         "'embedding' must be a one-dimensional array, got 2 dimensions"),
        (memoryview_of("f", [1, 2, 3, 4])[::2], TypeError,
         "'embedding' must be a contiguous array"),
        (memoryview(b"ab").cast("c"), TypeError,
         "'embedding' must be an array of real numbers, got buffer format 'c'"),
        (memoryview(b"\x01").cast("?"), TypeError,
         "'embedding' must be an array of real numbers, got buffer format '?'"),
    ],
    ids=case_id,
)
def test_embedding_errors(test_ext, embedding, cls, message):
    with raises_exactly(cls, message):
        test_ext.embedding(embedding)


def test_embedding_errors_name_the_field(test_ext):
    with raises_exactly(TypeError, "'query' must be a sequence of floats"):
        test_ext.embedding([None], "query")


def test_list_changed_by_an_element_conversion_is_read_safely(test_ext):
    class Clearing:
        def __float__(self):
            values.clear()
            return 2.0

    values = [1.0, Clearing(), 3.0]
    assert test_ext.embedding(values) == ([1.0, 2.0], False)


def test_borrowed_buffer_stays_exported_for_the_whole_call(test_ext):
    floats = array.array("f", [1.0, 2.0, 3.0])
    with pytest.raises(BufferError):
        test_ext.embedding_sum_released(floats, lambda: floats.append(4.0))
    assert test_ext.embedding_sum_released(floats, lambda: None) == 6.0
    floats.append(4.0)  # released once the call returns
    # A converted buffer is released at once.
    doubles = array.array("d", [1.0, 2.0])
    assert test_ext.embedding_sum_released(doubles, lambda: doubles.append(4.0)) == 3.0


@pytest.mark.parametrize(
    "embedding, values",
    [
        (array.array("f", [1.0, 2.0]), [1.0, 2.0]),
        (array.array("f"), []),
        ([1.0, 2.0], [1.0, 2.0]),
        (array.array("d", [0.5]), [0.5]),
    ],
    ids=repr,
)
def test_embedding_taken_as_vector(test_ext, embedding, values):
    assert test_ext.embedding_take(embedding) == values


def test_numpy_arrays(test_ext):
    np = pytest.importorskip("numpy")
    values = [0.1, -2.0, 3.5]
    assert test_ext.embedding(np.array(values, dtype=np.float32)) == (
        [f32(v) for v in values], True)
    for dtype in (np.float64, np.float16, ">f4", "<f8", ">f2", np.int64, ">i4", np.uint8):
        array_ = np.array([1, 2, 3], dtype=dtype)
        assert test_ext.embedding(array_) == ([1.0, 2.0, 3.0], False), dtype
    assert test_ext.embedding(np.array([0.1], dtype=">f4")) == ([f32(0.1)], False)
    assert test_ext.embedding(np.array([2**-24, 65504], dtype=np.float16)) == (
        [2.0**-24, 65504.0], False)
    halves = np.array([np.inf, -np.inf, -0.0], dtype=np.float16)
    assert test_ext.embedding(halves)[0] == [float("inf"), float("-inf"), -0.0]
    assert str(test_ext.embedding(np.array([np.nan], dtype=np.float16))[0][0]) == "nan"
    # A float32 view that is not 4-byte aligned is copied rather than read in place.
    unaligned = np.frombuffer(bytearray(9), dtype=np.float32, offset=1, count=2)
    assert test_ext.embedding(unaligned) == ([0.0, 0.0], False)
    # Elements of a list may be numpy scalars.
    assert test_ext.embedding([np.float32(0.5), np.float64(0.25), np.int32(2)]) == (
        [0.5, 0.25, 2.0], False)


def unaligned_copy(np, rows):
    """`rows` in a float32 array that is not 4-byte aligned."""
    copy = np.frombuffer(bytearray(1 + rows.nbytes), np.float32, offset=1).reshape(rows.shape)
    copy[...] = rows
    return copy


@pytest.mark.parametrize(
    "make, borrowed",
    [
        (lambda np, rows: rows, True),
        (lambda np, rows: rows[:1], True),
        (lambda np, rows: rows.astype(np.float64), False),
        (lambda np, rows: rows.astype(">f4"), False),
        (lambda np, rows: np.asfortranarray(rows), False),
        (lambda np, rows: np.ascontiguousarray(rows[::-1])[::-1], False),
        (unaligned_copy, False),
    ],
    ids=["float32", "first_row", "float64", "big_endian", "fortran", "reversed", "unaligned"],
)
def test_embedding_rows_are_read_in_place_only_from_aligned_c_float32(test_ext, make, borrowed):
    np = pytest.importorskip("numpy")
    rows = np.array([[0.1, -2.0, 3.5], [4.0, 0.5, -0.25]], dtype=np.float32)
    given = make(np, rows)
    expected = rows[:len(given)].tolist()
    assert test_ext.embedding_rows(given) == (expected, borrowed)


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda np: np.zeros((2, 2), np.float32),
         "'embedding' must be a one-dimensional array, got 2 dimensions"),
        (lambda np: np.float32(1.0), "'embedding' must be a one-dimensional array, got 0 dimensions"),
        (lambda np: np.arange(6, dtype=np.float32)[::2], "'embedding' must be a contiguous array"),
        (lambda np: np.zeros(2, bool),
         "'embedding' must be an array of real numbers, got buffer format '?'"),
        (lambda np: np.zeros(2, np.complex64),
         "'embedding' must be an array of real numbers, got buffer format 'Zf'"),
    ],
)
def test_numpy_arrays_refused(test_ext, make, message):
    np = pytest.importorskip("numpy")
    with raises_exactly(TypeError, message):
        test_ext.embedding(make(np))


def test_numpy_metadata_values(test_ext):
    np = pytest.importorskip("numpy")
    # numpy's double is a float subclass; its integers and booleans are not int or bool.
    assert test_ext.parse_metadata_value_repr(np.float64(0.5)) == "Float(0.5)"
    for value in (np.int64(1), np.bool_(True), np.float32(0.5)):
        with raises_exactly(TypeError, METADATA_TYPE_MESSAGE):
            test_ext.parse_metadata_value_repr(value)


# ---- Result dictionaries -----------------------------------------------------

CHUNK = ("chunk text", {"year": 2024, "lang": "en", "when": TimestampMillis(9)})
CHUNK_METADATA = {"lang": "en", "when": TimestampMillis(9), "year": 2024}


def test_search_hit(test_ext):
    hit = test_ext.search_hit("doc", 2**64 - 1, 0.1, 0.3, CHUNK)
    assert list(hit) == ["chunk_id", "document_id", "text", "metadata", "score", "trace"]
    assert hit == {
        "chunk_id": 2**64 - 1,
        "document_id": "doc",
        "text": "chunk text",
        "metadata": CHUNK_METADATA,
        "score": f32(0.1),
        "trace": {"vector_score": f32(0.3)},
    }
    assert list(hit["metadata"]) == ["lang", "when", "year"]


def test_keyword_hit(test_ext):
    hit = test_ext.keyword_hit("doc", 4, 1.7, ["alpha", "beta"], CHUNK)
    assert list(hit) == ["chunk_id", "document_id", "text", "metadata", "score", "matched_terms"]
    assert hit == {
        "chunk_id": 4,
        "document_id": "doc",
        "text": "chunk text",
        "metadata": CHUNK_METADATA,
        "score": f32(1.7),
        "matched_terms": ["alpha", "beta"],
    }


HIT_KEYS = ["chunk_id", "document_id", "text", "metadata", "score", "vector_score",
            "keyword_score", "matched_terms", "trace"]
TRACE_KEYS = ["alpha", "vector_rank", "keyword_rank", "normalized_vector_score",
              "normalized_keyword_score", "matched_terms"]


@pytest.mark.parametrize(
    "vector, keyword",
    [((0.9, 1, 0.8), (2.1, 3, 0.4)), ((0.9, 1, 0.8), (None, None, None)),
     ((None, None, None), (2.1, 3, 0.4))],
    ids=["both", "vector-only", "keyword-only"],
)
def test_hybrid_hit(test_ext, vector, keyword):
    def widen(value):
        return None if value is None else f32(value)

    (vector_score, vector_rank, vector_norm), (keyword_score, keyword_rank, keyword_norm) = (
        vector, keyword)
    hit = test_ext.hybrid_hit("doc", 7, 0.55, vector_score, keyword_score, vector_rank,
                              keyword_rank, vector_norm, keyword_norm, ["t"], CHUNK, 0.6)
    assert list(hit) == HIT_KEYS
    assert list(hit["trace"]) == TRACE_KEYS
    assert hit == {
        "chunk_id": 7,
        "document_id": "doc",
        "text": "chunk text",
        "metadata": CHUNK_METADATA,
        "score": f32(0.55),
        "vector_score": widen(vector_score),
        "keyword_score": widen(keyword_score),
        "matched_terms": ["t"],
        "trace": {
            "alpha": 0.6,  # as the caller passed it, not rounded
            "vector_rank": vector_rank,
            "keyword_rank": keyword_rank,
            "normalized_vector_score": widen(vector_norm),
            "normalized_keyword_score": widen(keyword_norm),
            "matched_terms": ["t"],
        },
    }
    assert hit["matched_terms"] is not hit["trace"]["matched_terms"]


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda ext: ext.search_hit("d", 1, 0.0, 0.0, None), "search hit referenced a missing chunk"),
        (lambda ext: ext.keyword_hit("d", 1, 0.0, [], None),
         "keyword hit referenced a missing chunk"),
        (lambda ext: ext.hybrid_hit("d", 1, 0.0, None, None, None, None, None, None, [], None, 0.5),
         "hybrid hit referenced a missing chunk"),
    ],
    ids=["search", "keyword", "hybrid"],
)
def test_hit_with_missing_chunk(test_ext, build, message):
    with pytest.raises(_native.OrrimundError) as raised:
        build(test_ext)
    assert type(raised.value) is _native.OrrimundError
    assert raised.value.args == (message,)


def test_file_size_report(test_ext):
    report = test_ext.file_size_report(1, 2, 3, 4, 5, 6)
    assert list(report.items()) == [
        ("manifest_bytes", 1), ("vectors_bytes", 2), ("chunks_bytes", 3), ("records_bytes", 4),
        ("bm25_bytes", 5), ("tombstones_bytes", 6), ("total_bytes", 21)]
    # The total is exact even beyond 64 bits.
    big = test_ext.file_size_report(2**64 - 1, 2**64 - 1, 0, 0, 0, 1)
    assert big["total_bytes"] == 2 * (2**64 - 1) + 1


def test_compaction_report(test_ext):
    assert list(test_ext.compaction_report(10, 7, 3, 900, 600, 300).items()) == [
        ("chunks_before", 10), ("chunks_after", 7), ("chunks_removed", 3),
        ("estimated_bytes_before", 900), ("estimated_bytes_after", 600),
        ("estimated_bytes_reclaimed", 300)]
