import ast
import inspect
import pathlib

from orrimund_graph import _native

EXCEPTION_BASES = [
    ("OrrimundError", "Exception"),
    ("DimensionMismatchError", "OrrimundError"),
    ("PersistenceError", "OrrimundError"),
    ("FilterError", "OrrimundError"),
    ("UnsupportedFormatError", "OrrimundError"),
    ("CorruptIndexError", "OrrimundError"),
    ("InvalidIdentityError", "OrrimundError"),
    ("RetrievalCapabilityUnavailableError", "OrrimundError"),
    ("GraphError", "OrrimundError"),
    ("InvalidGraphSchemaError", "GraphError"),
    ("GraphQueryError", "GraphError"),
    ("GraphCancelledError", "GraphError"),
    ("GraphTimeoutError", "GraphError"),
    ("StaleGraphSelectionError", "GraphError"),
]


def public_names():
    return [name for name in vars(_native) if not name.startswith("__")]


def test_module_exports_classes_function_and_exceptions_in_order_and_nothing_else():
    assert public_names() == [
        "Index", "_RetrievalDatabaseBuilder", "_RetrievalDatabase", "_GraphCancellationToken",
        "_GraphSelection", "_GraphDatabaseBuilder", "_GraphRetrievalDatabaseBuilder",
        "_GraphDatabase", "_GraphRetrievalDatabase", "chunk_text",
    ] + [name for name, _ in EXCEPTION_BASES]


def test_exception_classes_are_bare_subclasses_named_after_the_module():
    for name, base in EXCEPTION_BASES:
        cls = getattr(_native, name)
        assert cls.__bases__ == ((Exception,) if base == "Exception" else (getattr(_native, base),))
        assert f"{cls.__module__}.{cls.__qualname__}" == f"_native.{name}"
        assert cls.__doc__ is None
        assert str(cls("message")) == "message"


def test_exception_tree_relations():
    assert issubclass(_native.GraphTimeoutError, _native.GraphError)
    assert issubclass(_native.GraphError, _native.OrrimundError)
    assert not issubclass(_native.DimensionMismatchError, _native.GraphError)
    assert not issubclass(ValueError, _native.OrrimundError)


def test_public_callables_have_signatures():
    assert str(inspect.signature(_native.chunk_text)) == (
        "(text, *, max_characters, overlap_characters=0, strategy='sentence')"
    )


def test_type_stubs_declare_every_public_member():
    stub_path = pathlib.Path(__file__).parents[2] / "src" / "orrimund_graph" / "_native.pyi"
    stubs = {node.name: node for node in ast.parse(stub_path.read_text()).body
             if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    for name in public_names():
        assert name in stubs, name
        cls = getattr(_native, name)
        if isinstance(cls, type) and not issubclass(cls, BaseException):
            # Methods declared on the class or on stub-only bases such as _GraphQueries.
            declared = set()
            for node in [stubs[name]] + [stubs[base.id] for base in stubs[name].bases
                                         if isinstance(base, ast.Name) and base.id in stubs]:
                declared |= {item.name for item in node.body if isinstance(item, ast.FunctionDef)}
            members = {member for member in vars(cls) if not member.startswith("__")}
            assert members <= declared, (name, members - declared)
