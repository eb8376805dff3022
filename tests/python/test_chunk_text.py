import pytest

from orrimund_graph import _native
from orrimund_graph._native import chunk_text

SAMPLE = "Hello world. Next one."


def ranges(chunks):
    return [(c["start_byte"], c["end_byte"]) for c in chunks]


@pytest.mark.parametrize(
    "text, options, expected",
    [
        ("", {"max_characters": 5}, []),
        (" \n \n  ", {"max_characters": 2}, []),
        (SAMPLE, {"max_characters": 15}, [(0, 12), (13, 22)]),
        (SAMPLE, {"max_characters": 15, "strategy": "fixed"}, [(0, 15), (15, 22)]),
        ("abcdefghijklmnop", {"max_characters": 10, "overlap_characters": 3, "strategy": "fixed"},
         [(0, 10), (7, 16)]),
        ("ééé", {"max_characters": 2}, [(0, 4), (4, 6)]),
        ("x 1.5 yy zz", {"max_characters": 7}, [(0, 5), (6, 11)]),
    ],
)
def test_chunk_ranges(text, options, expected):
    assert ranges(chunk_text(text, **options)) == expected


def test_chunks_are_dicts_whose_text_is_the_byte_range():
    text = "Ünïcödé wörds hère. 日本語の文。 Emoji 😀 too!\u3000End."
    data = text.encode()
    chunks = chunk_text(text, max_characters=9, overlap_characters=2)
    assert chunks
    for chunk in chunks:
        assert list(chunk) == ["text", "start_byte", "end_byte"]
        assert chunk["text"] == data[chunk["start_byte"] : chunk["end_byte"]].decode()
        assert len(chunk["text"]) <= 9


@pytest.mark.parametrize("strategy", ["SENTENCE", "Fixed", "fIxEd"])
def test_strategy_names_ignore_ascii_case(strategy):
    assert chunk_text(SAMPLE, max_characters=30, strategy=strategy)


@pytest.mark.parametrize(
    "options, error, message",
    [
        ({"max_characters": 0}, ValueError, "max_characters must be greater than zero"),
        ({"max_characters": 0, "overlap_characters": 4}, ValueError,
         "max_characters must be greater than zero"),
        ({"max_characters": 5, "overlap_characters": 5}, ValueError,
         "overlap_characters (5) must be smaller than max_characters (5)"),
        ({"max_characters": 5, "strategy": "Words"}, ValueError,
         "unsupported chunking strategy 'Words'; expected 'fixed' or 'sentence'"),
        # The strategy is checked before the sizes.
        ({"max_characters": 0, "strategy": "x"}, ValueError,
         "unsupported chunking strategy 'x'; expected 'fixed' or 'sentence'"),
        ({}, TypeError, "chunk_text() missing 1 required keyword-only argument: 'max_characters'"),
        ({"max_characters": 5, "overlap": 1}, TypeError,
         "chunk_text() got an unexpected keyword argument 'overlap'"),
        ({"max_characters": -1}, OverflowError,
         "argument 'max_characters': can't convert negative int to unsigned"),
        ({"max_characters": 2**64}, OverflowError,
         "argument 'max_characters': int too big to convert"),
        ({"max_characters": 5.0}, TypeError, "argument 'max_characters': expected int, got float"),
        ({"max_characters": True}, TypeError, "argument 'max_characters': expected int, got bool"),
        ({"max_characters": 5, "overlap_characters": "1"}, TypeError,
         "argument 'overlap_characters': expected int, got str"),
        ({"max_characters": 5, "strategy": None}, TypeError,
         "argument 'strategy': expected str, got NoneType"),
    ],
)
def test_option_errors(options, error, message):
    with pytest.raises(error) as raised:
        chunk_text(SAMPLE, **options)
    assert type(raised.value) is error
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: chunk_text(SAMPLE, 5), "chunk_text() takes 1 positional argument but 2 were given"),
        (lambda: chunk_text(max_characters=5), "chunk_text() missing 1 required positional argument: 'text'"),
        (lambda: chunk_text(SAMPLE, text=SAMPLE, max_characters=5),
         "chunk_text() got multiple values for argument 'text'"),
        (lambda: chunk_text(b"bytes", max_characters=5), "argument 'text': expected str, got bytes"),
    ],
)
def test_argument_binding_errors(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


def test_text_may_be_passed_by_keyword():
    assert chunk_text(text=SAMPLE, max_characters=100)[0]["text"] == SAMPLE


def test_strings_with_lone_surrogates_are_refused():
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        chunk_text("abc\ud800def", max_characters=5)


def test_integer_like_objects_are_accepted():
    class Size:
        def __index__(self):
            return 4

    assert ranges(chunk_text("abcdefgh", max_characters=Size(), strategy="fixed")) == [(0, 4), (4, 8)]


def test_is_reachable_from_the_package():
    import orrimund_graph

    assert orrimund_graph.chunk_text is _native.chunk_text
