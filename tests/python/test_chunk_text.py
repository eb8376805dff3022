import random
import sys
import threading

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
        # The largest sizes must not overflow a position.
        ("ab cd", {"max_characters": 2**64 - 1, "overlap_characters": 2**64 - 2}, [(0, 5)]),
        ("日本 語", {"max_characters": 2**64 - 1, "overlap_characters": 2**64 - 2}, [(0, 10)]),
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


# A transcription of the chunking rules over Python characters, as an oracle
# for whole texts: byte ranges of the chunks, read from text.encode().
WHITESPACE = frozenset("\t\n\v\f\r \x85\xa0\u1680\u2028\u2029\u202f\u205f\u3000") | frozenset(
    map(chr, range(0x2000, 0x200B))
)
TERMINATORS = frozenset(".!?\u3002\uff01\uff1f")


def reference_ranges(text, max_characters, overlap_characters=0, strategy="sentence"):
    offsets = [0]
    for c in text:
        offsets.append(offsets[-1] + len(c.encode()))
    n, ranges, s = len(text), [], 0
    while n:
        e = min(n, s + max_characters)
        if strategy == "sentence" and e < n:
            sentence = space = None
            for k in range(s + overlap_characters + 1, e + 1):
                if text[k - 1] in WHITESPACE:
                    space = k
                if text[k - 1] in TERMINATORS and (k == e or text[k] in WHITESPACE):
                    sentence = k
            e = sentence or space or e
        a, b = s, e
        while a < b and text[a] in WHITESPACE:
            a += 1
        while b > a and text[b - 1] in WHITESPACE:
            b -= 1
        if a < b:
            ranges.append((offsets[a], offsets[b]))
        if e == n or max(e - overlap_characters, s + 1) >= n:
            break
        s = max(e - overlap_characters, s + 1)
    return ranges


def random_text(alphabet, length, seed):
    rng = random.Random(seed)
    return "".join(rng.choice(alphabet) for _ in range(length))


# Each str storage width CPython uses: ASCII (chunked as its own UTF-8), and
# Latin-1, UCS-2 and UCS-4 (chunked in place). Each alphabet holds whitespace
# and terminators of its width.
ASCII_LETTERS = "abcdefgh " * 3 + ".!?\n"
ALPHABETS = {
    "ascii": ASCII_LETTERS,
    "latin-1": ASCII_LETTERS + "é\xa0\x85ÿ",
    "ucs-2": ASCII_LETTERS + "é\xa0日本\u3000。！\u2009",
    "ucs-4": ASCII_LETTERS + "é日\u3000。😀\U0001f680",
}


@pytest.mark.parametrize("width", ALPHABETS)
@pytest.mark.parametrize(
    "length, options",
    [
        (300, {"max_characters": 7}),
        (300, {"max_characters": 20, "overlap_characters": 6}),
        (300, {"max_characters": 20, "overlap_characters": 19, "strategy": "fixed"}),
        # Several hundred KiB of storage: the chunks come in several batches.
        (150_000, {"max_characters": 1000, "overlap_characters": 200}),
        (150_000, {"max_characters": 700, "strategy": "fixed"}),
    ],
)
def test_every_str_width_gives_utf8_byte_ranges(width, length, options):
    text = random_text(ALPHABETS[width], length, seed=length)
    data = text.encode()
    chunks = chunk_text(text, **options)
    assert ranges(chunks) == reference_ranges(text, **options)
    # Equal strs share their storage width, so this also checks that each
    # chunk text is stored in the narrowest width that holds it.
    assert [c["text"] for c in chunks] == [data[a:b].decode() for a, b in ranges(chunks)]


def test_other_threads_wanting_the_interpreter_lock_change_nothing():
    # Large enough for several batches. The spinning thread (when the system
    # lets it run) makes taking the lock back slow, so the remaining chunks
    # are converted at the end; repeated to be all but sure of that.
    text = random_text(ALPHABETS["ucs-4"], 300_000, seed=3)
    expected = chunk_text(text, max_characters=500, overlap_characters=100)
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            pass

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        for _ in range(3):
            assert chunk_text(text, max_characters=500, overlap_characters=100) == expected
    finally:
        stop.set()
        spinner.join()


@pytest.mark.parametrize("width", ["latin-1", "ucs-2", "ucs-4"])
def test_no_utf8_copy_is_left_in_the_text(width):
    text = random_text(ALPHABETS[width], 5000, seed=1)
    size = sys.getsizeof(text)
    chunk_text(text, max_characters=100)
    assert sys.getsizeof(text) == size


@pytest.mark.parametrize(
    "text",
    [
        "\udfff",
        "日本\ud800\udc00語",  # a surrogate pair in a str is still two lone surrogates
        "😀 abc \udbff",
        "x" * 400_000 + "\ud800" + "😀",  # found in a late batch
    ],
)
def test_strings_with_lone_surrogates_are_refused_as_encode_refuses_them(text):
    with pytest.raises(UnicodeEncodeError) as expected:
        text.encode()
    for options in [{"max_characters": 3}, {"max_characters": 1000, "overlap_characters": 200}]:
        with pytest.raises(UnicodeEncodeError) as raised:
            chunk_text(text, **options)
        assert str(raised.value) == str(expected.value)
        assert (raised.value.start, raised.value.end) == (expected.value.start, expected.value.end)


def test_an_unencodable_text_is_reported_before_other_arguments():
    with pytest.raises(UnicodeEncodeError):
        chunk_text("abc\ud800", max_characters=0)
    with pytest.raises(UnicodeEncodeError):
        chunk_text("abc\ud800", max_characters=5, strategy="words")


def test_integer_like_objects_are_accepted():
    class Size:
        def __index__(self):
            return 4

    assert ranges(chunk_text("abcdefgh", max_characters=Size(), strategy="fixed")) == [(0, 4), (4, 8)]


def test_is_reachable_from_the_package():
    import orrimund_graph

    assert orrimund_graph.chunk_text is _native.chunk_text
