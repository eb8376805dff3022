/*
 * Converts the Python arguments of graph queries into graph core values, and graph results back
 * into nested dicts. Each parse function walks a list with for_each_list_item, unpacks a
 * fixed-size tuple per item and raises on the first bad item: TypeError for wrong shapes,
 * GraphQueryError for bad directions or negative counts, or the error of a failed identifier or
 * graph check. The result converters write keys interned once in a shared Keys instance and read
 * path edges, rules and nodes from the result's storage by index.
 */
#include "python/graph_conversions.h"

#include <string>
#include <string_view>

#include "core/model/identifiers.h"
#include "python/errors.h"
#include "python/from_python.h"
#include "python/graph_cancellation_token.h"
#include "python/objects.h"

namespace nb = nanobind;

namespace orrimund::python {
namespace {

// Only a list (or subclass) passes, as for_each_list_item requires; tuples and other sequences are
// refused.
void require_list(PyObject* object, const char* what) {
  if (!PyList_Check(object)) {
    raise_error(PyExc_TypeError,
                std::string(what) + " must be a list, got " + Py_TYPE(object)->tp_name);
  }
}

// The items of a tuple of `size` items, or TypeError naming its shape.
PyObject* const* tuple_items(PyObject* object, Py_ssize_t size, const char* shape) {
  // The size is checked before the items are read, so the returned pointer covers exactly `size`
  // items. It borrows from the tuple, which the list walk holds while the visitor runs.
  if (!PyTuple_Check(object) || PyTuple_GET_SIZE(object) != size)
    raise_error(PyExc_TypeError, std::string("expected a tuple ") + shape);
  return &PyTuple_GET_ITEM(object, 0);
}

// A count that must not be negative, refused with the graph's message.
uint64_t non_negative(PyObject* object, const char* name) {
  // bool is an int subclass and is refused explicitly; objects with __index__ are refused too.
  if (PyBool_Check(object) || !PyLong_Check(object)) {
    raise_error(PyExc_TypeError, std::string("argument '") + name + "': expected int, got " +
                                     Py_TYPE(object)->tp_name);
  }
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
  // overflow < 0 means below the signed 64-bit range, so still negative. Example: -3 gives
  // overflow 0 and value -3, raising GraphQueryError "max_hops must be non-negative; received -3;
  // pass zero or a positive integer".
  if (overflow < 0 || (overflow == 0 && value < 0)) {
    const nb::str received = nb::str(nb::handle(object));
    const std::string message = std::string(name) + " must be non-negative; received " +
                                std::string(utf8_view(received.ptr())) +
                                "; pass zero or a positive integer";
    raise_error(exception_class(PyExceptionClass::GraphQueryError), message);
  }
  // Values above the signed range go to unsigned_argument: 2**63 returns 9223372036854775808,
  // while 2**70 raises OverflowError.
  if (overflow > 0)
    return unsigned_argument(object, name);
  if (value == -1 && PyErr_Occurred())
    throw nb::python_error();
  return static_cast<uint64_t>(value);
}

std::string identifier_text(PyObject* object, const char* name) {
  // Copied, because the view lives only as long as the str object it came from.
  return std::string(utf8_argument(object, name));
}

nb::object text(std::string_view value) {
  return checked(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}

}  // namespace

// Each item is (node_type, record_id, chunk_key): a None chunk_key makes a record node, a str
// makes a chunk node. The node type is checked before the identifiers are parsed, so a bad type is
// reported first.
std::vector<graph::NodeId> parse_graph_nodes(PyObject* object) {
  require_list(object, "nodes");
  std::vector<graph::NodeId> nodes;
  for_each_list_item(object, [&](PyObject* item) {
    PyObject* const* fields = tuple_items(item, 3, "(node_type, record_id, chunk_key)");
    std::string node_type = identifier_text(fields[0], "node_type");
    graph_value_or_raise(graph::check_node_type(node_type));
    RecordId record_id = value_or_raise(RecordId::create(identifier_text(fields[1], "record_id")));
    if (fields[2] == Py_None) {
      nodes.push_back({std::move(node_type), graph::NodeSource::record(record_id.as_str())});
    } else {
      ChunkKey key = value_or_raise(ChunkKey::create(identifier_text(fields[2], "chunk_key")));
      nodes.push_back(
          {std::move(node_type), graph::NodeSource::chunk(record_id.as_str(), key.as_str())});
    }
  });
  return nodes;
}

std::vector<graph::Traverse> parse_traversals(PyObject* object) {
  require_list(object, "traversals");
  std::vector<graph::Traverse> traversals;
  for_each_list_item(object, [&](PyObject* item) {
    PyObject* const* fields = tuple_items(item, 4, "(relationship, direction, min_hops, max_hops)");
    graph::Traverse traverse;
    traverse.relationship = identifier_text(fields[0], "relationship");
    // Compared after ASCII lower-casing, so "Incoming" counts as incoming. Any text other than
    // incoming or outgoing raises GraphQueryError quoting the lower-cased form. Outgoing leaves
    // `incoming` at its default.
    const std::string direction = ascii_lower(utf8_argument(fields[1], "direction"));
    if (direction == "incoming") {
      traverse.incoming = true;
    } else if (direction != "outgoing") {
      raise_error(exception_class(PyExceptionClass::GraphQueryError),
                  "unsupported graph direction '" + direction + "'");
    }
    // Checked after the direction, so a tuple with both a bad direction and a bad relationship
    // reports the direction. min_hops is not compared with max_hops here.
    graph_value_or_raise(graph::check_relationship_type(traverse.relationship));
    traverse.min_hops = non_negative(fields[2], "traversal min_hops");
    traverse.max_hops = non_negative(fields[3], "traversal max_hops");
    traversals.push_back(std::move(traverse));
  });
  return traversals;
}

// Fields are written into the caller's query in order, so a failure partway leaves the earlier
// limits already set.
void parse_limits(PyObject* object, graph::GraphQuery& query) {
  PyObject* const* fields =
      tuple_items(object, 4, "(max_hops, max_visited, max_results, max_working_bytes)");
  query.max_hops = non_negative(fields[0], "max_hops");
  query.max_visited = non_negative(fields[1], "max_visited");
  query.max_results = non_negative(fields[2], "max_results");
  query.max_working_bytes = non_negative(fields[3], "max_working_bytes");
}

// Every segment is validated as a FieldName. An empty list passes the walk and is refused
// afterwards as InvalidSchema.
graph::FieldPath parse_field_path(PyObject* object) {
  require_list(object, "field");
  graph::FieldPath path;
  for_each_list_item(object, [&](PyObject* item) {
    FieldName name = value_or_raise(FieldName::create(identifier_text(item, "field")));
    path.push_back(name.as_str());
  });
  if (path.empty()) {
    raise_graph_error(graph::GraphError(graph::GraphErrorKind::InvalidSchema,
                                        "field paths require at least one segment"));
  }
  return path;
}

std::vector<graph::GraphScalar> parse_equality_values(PyObject* object) {
  require_list(object, "values");
  std::vector<graph::GraphScalar> values;
  for_each_list_item(object, [&](PyObject* item) {
    // bool is tested before int because it is an int subclass: True would otherwise become i64 1.
    if (PyBool_Check(item)) {
      values.push_back(graph::GraphScalar::boolean(item == Py_True));
    } else if (PyLong_Check(item)) {
      // Ints outside the signed 64-bit range raise OverflowError here.
      const long long value = PyLong_AsLongLong(item);
      if (value == -1 && PyErr_Occurred())
        throw nb::python_error();
      values.push_back(graph::GraphScalar::i64(value));
    } else if (PyUnicode_Check(item)) {
      values.push_back(graph::GraphScalar::string(std::string(utf8_view(item))));
    } else {
      raise_error(PyExc_TypeError, "graph equality values must be str, int, or bool");
    }
  });
  return values;
}

QueryControls parse_query_controls(PyObject* cancellation, PyObject* timeout_ms) {
  QueryControls controls;
  // nullptr (argument omitted) and None both mean no cancellation or no timeout. A zero timeout is
  // passed on as 0, not treated as absent.
  if (cancellation != nullptr && cancellation != Py_None)
    controls.cancellation = cancellation_token_of(cancellation);
  if (timeout_ms != nullptr && timeout_ms != Py_None)
    controls.timeout_ms = unsigned_argument(timeout_ms, "timeout_ms");
  return controls;
}

// ---- Results ----

namespace {

// Dict keys shared by every result conversion. They are interned once, on the first keys() call,
// through a function-local static.
struct Keys {
  PyObject* node_type = interned("node_type");
  PyObject* record_id = interned("record_id");
  PyObject* chunk_key = interned("chunk_key");
  PyObject* node = interned("node");
  PyObject* depth = interned("depth");
  PyObject* path = interned("path");
  PyObject* relationship = interned("relationship");
  PyObject* source = interned("source");
  PyObject* target = interned("target");
  PyObject* occurrence_ordinal = interned("occurrence_ordinal");
  PyObject* provenance = interned("provenance");
  PyObject* schema_rule_index = interned("schema_rule_index");
  PyObject* source_record_id = interned("source_record_id");
  PyObject* source_field = interned("source_field");
  PyObject* derived_inverse = interned("derived_inverse");
  PyObject* built_in = interned("built_in");
};

const Keys& keys() {
  static const Keys instance;
  return instance;
}

void set(nb::dict& dict, PyObject* key, nb::handle value) {
  // PyDict_SetItem takes its own references to key and value, so the caller's temporaries may be
  // dropped afterwards.
  if (PyDict_SetItem(dict.ptr(), key, value.ptr()) != 0)
    throw nb::python_error();
}

nb::object u64(uint64_t value) {
  return checked(PyLong_FromUnsignedLongLong(value));
}

nb::dict node_to_py(const graph::NodeView& node) {
  const Keys& k = keys();
  nb::dict dict;
  set(dict, k.node_type, text(node.node_type));
  set(dict, k.record_id, text(node.record_id));
  set(dict, k.chunk_key,
      node.kind == graph::NodeSource::Kind::Chunk ? text(node.chunk_key) : nb::none());
  return dict;
}

nb::dict path_edge_to_py(const graph::GraphStorage& storage, uint32_t index) {
  const Keys& k = keys();
  // `index` selects an edge row, and the row's fields in turn index the storage's rules and nodes.
  const graph::EdgeRow& row = storage.edge_rows()[index];
  const graph::EdgeRule& rule = storage.rules()[row.rule()];
  const graph::NodeView source = storage.nodes()[row.source];
  const graph::NodeView target = storage.nodes()[row.target];
  nb::dict provenance;
  set(provenance, k.schema_rule_index, u64(row.rule()));
  set(provenance, k.source_record_id,
      text(row.derived_inverse() ? target.record_id : source.record_id));
  // source_field is the rule's path as a list of segments, or None when the rule has none.
  if (rule.source_field) {
    nb::list field;
    for (const std::string& segment : *rule.source_field)
      field.append(text(segment));
    set(provenance, k.source_field, field);
  } else {
    set(provenance, k.source_field, nb::none());
  }
  set(provenance, k.derived_inverse, nb::bool_(row.derived_inverse()));
  set(provenance, k.built_in, nb::bool_(row.built_in()));
  nb::dict edge;
  set(edge, k.relationship, text(storage.relationship_of(row)));
  set(edge, k.source, node_to_py(source));
  set(edge, k.target, node_to_py(target));
  set(edge, k.occurrence_ordinal, u64(row.occurrence));
  set(edge, k.provenance, provenance);
  return edge;
}

}  // namespace

nb::dict selection_to_py(const graph::GraphResult& result, uint64_t projected_chunk_count) {
  const Keys& k = keys();
  nb::list matches;
  for (const graph::MatchRef& match : result.matches) {
    nb::list path;
    // A match's path is `depth` consecutive entries of path_edges starting at path_begin. Example:
    // depth 2 and path_begin 5 give edges path_edges[5] and path_edges[6]; depth 0 gives an empty
    // list.
    for (uint32_t i = 0; i < match.depth; ++i)
      path.append(path_edge_to_py(*result.storage, result.path_edges[match.path_begin + i]));
    nb::dict entry;
    set(entry, k.node, node_to_py(result.storage->nodes()[match.node]));
    set(entry, k.depth, u64(match.depth));
    set(entry, k.path, path);
    matches.append(entry);
  }
  // The trace and selection dicts use string keys through operator[] rather than the interned
  // keys.
  nb::dict trace;
  trace["seed_count"] = u64(result.seed_count);
  trace["visited_states"] = u64(result.visited_states);
  trace["traversed_edges"] = u64(result.traversed_edges);
  trace["result_count"] = u64(result.result_count);
  trace["diagnostics"] = u64(result.diagnostics);
  trace["projected_chunk_count"] = u64(projected_chunk_count);
  nb::dict selection;
  selection["corpus_id"] = text(result.corpus_id);
  selection["generation"] = u64(result.generation);
  selection["matches"] = matches;
  // The name of the truncation reason, or None when the result was not truncated.
  selection["truncated"] =
      result.truncated ? text(graph::truncation_reason_name(*result.truncated)) : nb::none();
  selection["trace"] = trace;
  return selection;
}

nb::dict projection_to_py(const graph::GraphCandidateProjection& projection) {
  const Keys& k = keys();
  PyObject* chunk_key = k.chunk_key;
  nb::list candidates;
  // One dict per candidate, in the projection's order, alongside the chunk counts before and after
  // the filter.
  for (const ChunkIdentity& identity : projection.candidates) {
    nb::dict candidate;
    set(candidate, k.record_id, text(identity.record_id.as_str()));
    set(candidate, chunk_key, text(identity.chunk_key.as_str()));
    candidates.append(candidate);
  }
  nb::dict dict;
  dict["candidates"] = candidates;
  dict["source_nodes"] = u64(projection.source_nodes);
  dict["projected_chunks_before_filter"] = u64(projection.projected_chunks_before_filter);
  dict["projected_chunks_after_filter"] = u64(projection.projected_chunks_after_filter);
  return dict;
}

}  // namespace orrimund::python
