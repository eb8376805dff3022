/*
 * Implements the sorted flat map and the value tree declared with it. RecordMap keeps its entries
 * sorted by key bytes: a full sort when built from entries, and binary search on insert and
 * lookup. RecordValue's copy, comparison, destruction, validation and size estimate each loop over
 * a vector of pending nodes. Record::validate hands each field to RecordValue::validate with the
 * field name as the starting path. Record::check_identifiers checks the ID and type, then walks
 * every nested field name.
 */
#include "core/model/record.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

namespace orrimund {
namespace {

// Comparator for lower_bound that compares an entry's key bytes with a bare string_view, so
// lookups need not build a FieldName.
bool key_less(const RecordMap::Entry& entry, std::string_view key) {
  return std::string_view(entry.first.as_str()) < key;
}

// The field names of `fields` and of every map nested in their values, depth
// first. Values nest arbitrarily deep, so the walk keeps its own stack.
Status check_field_names(const RecordMap& fields) {
  // Two work lists: maps whose keys still need checking, and values that may contain maps. A
  // pending map is always drained first, so all keys of one map are checked before any of its
  // values is descended into.
  std::vector<const RecordMap*> maps{&fields};
  std::vector<const RecordValue*> values;
  while (!maps.empty() || !values.empty()) {
    if (!maps.empty()) {
      const RecordMap* map = maps.back();
      maps.pop_back();
      for (const auto& [name, value] : *map) {
        // The first name that breaks the rules ends the walk, and its error is returned as is.
        ORRIMUND_TRY(identifier_rules::FieldName::check(name.as_str()));
        values.push_back(&value);
      }
      continue;
    }
    const RecordValue* value = values.back();
    values.pop_back();
    if (value->kind() == RecordValueKind::Map) {
      maps.push_back(&value->as_map());
    } else if (value->kind() == RecordValueKind::List) {
      for (const RecordValue& element : value->as_list())
        values.push_back(&element);
    }
  }
  // An empty Status means every name passed.
  return {};
}

}  // namespace

// ---- RecordMap ----

std::expected<RecordMap, FieldName> RecordMap::from_entries(std::vector<Entry> entries) {
  // Sorting makes equal keys adjacent. adjacent_find then stops at the first equal pair, which is
  // the smallest repeated key: keys b, a, b sort to a, b, b and fail with b.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.first < b.first; });
  auto repeat =
      std::adjacent_find(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return a.first == b.first; });
  if (repeat != entries.end())
    return std::unexpected(repeat->first);
  RecordMap map;
  map.entries_ = std::move(entries);
  return map;
}

void RecordMap::insert_or_assign(FieldName key, RecordValue value) {
  // Fast path for an empty map, or for a key above the current last one: appending "c" after "a",
  // "b" needs no search and no shifting.
  if (entries_.empty() || entries_.back().first < key) {
    entries_.emplace_back(std::move(key), std::move(value));
    return;
  }
  // Otherwise binary search finds the first entry whose key is not less than `key`. An equal key
  // has its value replaced; any other key is inserted there, shifting the later entries.
  auto it =
      std::lower_bound(entries_.begin(), entries_.end(), std::string_view(key.as_str()), key_less);
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    entries_.emplace(it, std::move(key), std::move(value));
  }
}

const RecordValue* RecordMap::find(std::string_view key) const {
  // The returned pointer points into entries_, so any insertion that shifts or reallocates the
  // vector leaves it dangling.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, key_less);
  return it != entries_.end() && it->first == key ? &it->second : nullptr;
}

bool operator==(const RecordMap& a, const RecordMap& b) {
  // Entries are kept sorted and unique, so maps built from the same entries in different orders
  // compare equal.
  return a.entries_ == b.entries_;
}

// ---- RecordValue ----

bool RecordValue::has_children() const {
  // A List or Map with zero elements counts as childless, exactly like a leaf.
  if (const List* list = std::get_if<List>(&value_))
    return !list->empty();
  if (const RecordMap* map = std::get_if<RecordMap>(&value_))
    return !map->empty();
  return false;
}

void RecordValue::release_children(std::vector<RecordValue>& pending) {
  // Only children that have children of their own are moved out. Leaves and empty containers are
  // dropped by clear(), and destroying them goes no further down.
  if (List* list = std::get_if<List>(&value_)) {
    for (RecordValue& element : *list) {
      if (element.has_children())
        pending.push_back(std::move(element));
    }
    list->clear();
  } else if (RecordMap* map = std::get_if<RecordMap>(&value_)) {
    for (RecordMap::Entry& entry : map->entries_) {
      if (entry.second.has_children())
        pending.push_back(std::move(entry.second));
    }
    // Leaves this value an empty Map, so its own destructor finds nothing deep.
    map->entries_.clear();
  }
}

RecordValue::~RecordValue() {
  // Plain destruction recurses once per level. Only a value with
  // grandchildren needs the work stack; leaves and flat containers do not.
  bool deep = false;
  // deep is true only when some child has children, for example a list holding a non-empty list.
  if (const List* list = std::get_if<List>(&value_)) {
    deep = std::any_of(list->begin(), list->end(),
                       [](const RecordValue& v) { return v.has_children(); });
  } else if (const RecordMap* map = std::get_if<RecordMap>(&value_)) {
    deep = std::any_of(map->begin(), map->end(),
                       [](const RecordMap::Entry& e) { return e.second.has_children(); });
  }
  if (!deep)
    return;
  // Each value popped from pending first hands its grandchildren-bearing children back to pending.
  // When it goes out of scope it is an empty container, so its destructor returns at the `deep`
  // check and the native stack never grows with the tree's depth.
  std::vector<RecordValue> pending;
  release_children(pending);
  while (!pending.empty()) {
    RecordValue value = std::move(pending.back());
    pending.pop_back();
    value.release_children(pending);
  }
}

RecordValue::RecordValue(const RecordValue& other) {
  // Each container is first built with its leaves copied and placeholders for
  // its non-empty containers; a task then fills each placeholder. Element
  // addresses are stable because every container is reserved up front.
  struct Task {
    // Source node to copy from.
    const RecordValue* from;
    // Destination node, either this or a Null placeholder inside an already reserved container.
    RecordValue* to;
  };
  std::vector<Task> pending;
  // The root task writes into this, whose value_ starts as Null.
  Task task{&other, this};
  while (true) {
    const RecordValue& from = *task.from;
    RecordValue& to = *task.to;
    if (!from.has_children()) {
      to.value_ = from.value_;  // a leaf or an empty container: no recursion
    } else if (const List* list = std::get_if<List>(&from.value_)) {
      List& target = to.value_.emplace<List>();
      // Reserving first means emplace_back never reallocates, so the &target.back() pointers
      // queued below stay valid until their tasks run.
      target.reserve(list->size());
      for (const RecordValue& element : *list) {
        if (element.has_children()) {
          // Null placeholder; the queued task later replaces it with a copy of the element.
          target.emplace_back();
          pending.push_back({&element, &target.back()});
        } else {
          target.push_back(element);
        }
      }
    } else {
      const RecordMap& map = std::get<RecordMap>(from.value_);
      std::vector<RecordMap::Entry>& target = to.value_.emplace<RecordMap>().entries_;
      target.reserve(map.size());
      for (const RecordMap::Entry& entry : map) {
        if (entry.second.has_children()) {
          // The key is copied now and the value is left as a Null placeholder for a later task.
          target.emplace_back(entry.first, RecordValue());
          pending.push_back({&entry.second, &target.back().second});
        } else {
          target.emplace_back(entry.first, entry.second);
        }
      }
    }
    if (pending.empty())
      break;
    // Tasks are taken last in, first out, so the copy proceeds depth first.
    task = pending.back();
    pending.pop_back();
  }
}

RecordValue& RecordValue::operator=(const RecordValue& other) {
  if (this != &other) {
    RecordValue copy(other);  // copied first: other may live inside *this
    *this = std::move(copy);
  }
  return *this;
}

bool operator==(const RecordValue& a, const RecordValue& b) {
  // Pairs of nodes still to compare. The first mismatch returns false straight away, without
  // visiting the rest.
  std::vector<std::pair<const RecordValue*, const RecordValue*>> pending;
  const RecordValue* x = &a;
  const RecordValue* y = &b;
  while (true) {
    // A kind mismatch settles the comparison before any payload is read, for example I64 against
    // F64.
    if (x->kind() != y->kind())
      return false;
    switch (x->kind()) {
      case RecordValueKind::Null:
        break;
      case RecordValueKind::Bool:
        if (x->as_bool() != y->as_bool())
          return false;
        break;
      case RecordValueKind::I64:
        if (x->as_i64() != y->as_i64())
          return false;
        break;
      case RecordValueKind::F64:
        // Bit comparison makes +0.0 differ from -0.0, because the sign bit differs. A NaN equals a
        // NaN with the same bits.
        if (std::bit_cast<uint64_t>(x->as_f64()) != std::bit_cast<uint64_t>(y->as_f64()))
          return false;
        break;
      case RecordValueKind::String:
        if (x->as_string() != y->as_string())
          return false;
        break;
      case RecordValueKind::List: {
        const RecordValue::List& p = x->as_list();
        const RecordValue::List& q = y->as_list();
        if (p.size() != q.size())
          return false;
        for (size_t i = 0; i < p.size(); ++i)
          pending.emplace_back(&p[i], &q[i]);
        break;
      }
      case RecordValueKind::Map: {
        const RecordMap& p = x->as_map();
        const RecordMap& q = y->as_map();
        // Both maps are sorted by key, so walking them side by side compares keys position by
        // position. Differing key sets show up as a key mismatch.
        if (p.size() != q.size())
          return false;
        for (auto i = p.begin(), j = q.begin(); i != p.end(); ++i, ++j) {
          if (i->first != j->first)
            return false;
          pending.emplace_back(&i->second, &j->second);
        }
        break;
      }
    }
    if (pending.empty())
      return true;
    std::tie(x, y) = pending.back();
    pending.pop_back();
  }
}

Status RecordValue::validate(std::string_view path) const {
  constexpr std::string_view kReason = "non-finite floating-point values are not canonical";
  // The root is checked first and reported at `path` unchanged.
  if (kind() == RecordValueKind::F64 && !std::isfinite(as_f64())) {
    return std::unexpected(
        error::InvalidCanonicalRecordValue{std::string(path), std::string(kReason)});
  }
  if (!has_children())
    return {};

  // The open containers from the root down, each with the index of its next
  // child. The path is spelled out only when a fault is found.
  struct Frame {
    const RecordValue* container;
    // Index of the next child to visit. It is already advanced past the child under inspection,
    // hence `next - 1` when the path is built.
    size_t next;
  };
  std::vector<Frame> stack{{this, 0}};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const RecordValue* child;
    if (const List* list = std::get_if<List>(&frame.container->value_)) {
      if (frame.next == list->size()) {
        stack.pop_back();
        continue;
      }
      // Advancing before a possible descent means the frame resumes at the next sibling once the
      // child's frame is popped.
      child = &(*list)[frame.next++];
    } else {
      const RecordMap& map = std::get<RecordMap>(frame.container->value_);
      if (frame.next == map.size()) {
        stack.pop_back();
        continue;
      }
      child = &map.entries_[frame.next++].second;
    }
    if (child->kind() == RecordValueKind::F64 && !std::isfinite(child->as_f64())) {
      std::string at(path);
      // Every open frame contributes one segment. For path "stats" with a root Map {scores:
      // List[1.0, 2.0, NaN]}, the frames are (map, next 1) and (list, next 3), so the path becomes
      // "stats" + ".scores" + "[2]".
      for (const Frame& open : stack) {
        const size_t index = open.next - 1;
        if (std::holds_alternative<List>(open.container->value_)) {
          at += '[';
          at += std::to_string(index);
          at += ']';
        } else {
          at += '.';
          at += std::get<RecordMap>(open.container->value_).entries_[index].first.as_str();
        }
      }
      return std::unexpected(
          error::InvalidCanonicalRecordValue{std::move(at), std::string(kReason)});
    }
    // Only non-empty containers get a frame. Leaves and empty containers are finished at this
    // point.
    if (child->has_children())
      stack.push_back({child, 0});
  }
  return {};
}

uint64_t RecordValue::estimated_payload_bytes() const {
  uint64_t total = 0;
  // Visiting order does not matter because the result is a plain sum. Containers add nothing
  // themselves, only their map keys and their contents do.
  std::vector<const RecordValue*> pending{this};
  while (!pending.empty()) {
    const RecordValue& value = *pending.back();
    pending.pop_back();
    switch (value.kind()) {
      case RecordValueKind::Null:
        break;
      case RecordValueKind::Bool:
        total += 1;
        break;
      case RecordValueKind::I64:
      case RecordValueKind::F64:
        total += 8;
        break;
      case RecordValueKind::String:
        total += value.as_string().size();
        break;
      case RecordValueKind::List:
        for (const RecordValue& element : value.as_list())
          pending.push_back(&element);
        break;
      case RecordValueKind::Map:
        for (const RecordMap::Entry& entry : value.as_map()) {
          // Each map key adds its byte length. Map {"ab": I64, "c": String "xyz"} estimates 2 + 8
          // + 1 + 3 = 14.
          total += entry.first.byte_length();
          pending.push_back(&entry.second);
        }
        break;
    }
  }
  return total;
}

// ---- Record ----

Status Record::validate() const {
  // Fields are visited in key order, and the first faulty field ends validation.
  for (const RecordMap::Entry& entry : fields) {
    ORRIMUND_TRY(entry.second.validate(entry.first.as_str()));
  }
  return {};
}

Status Record::check_identifiers() const {
  // Checks run in this order, and the first failure is the one reported: ID, then type, then every
  // field name.
  ORRIMUND_TRY(identifier_rules::RecordId::check(id.as_str()));
  ORRIMUND_TRY(identifier_rules::RecordType::check(record_type.as_str()));
  return check_field_names(fields);
}

}  // namespace orrimund
