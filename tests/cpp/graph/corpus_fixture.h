// Small corpora for graph tests, written record by record.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/corpus/corpus_index.h"

namespace orrimund::graph {

inline RecordValue text(std::string value) {
  return RecordValue::string(std::move(value));
}

inline RecordValue list(std::vector<std::string> values) {
  RecordValue::List elements;
  for (std::string& value : values)
    elements.push_back(text(std::move(value)));
  return RecordValue::list(std::move(elements));
}

// A record with the given top-level fields and `chunks` chunk keys.
struct Input {
  std::string id;
  std::string type;
  std::vector<std::pair<std::string, RecordValue>> fields;
  std::vector<std::string> chunks;
};

// Corpus "c" after one upsert per input, in the given order.
inline CorpusIndex corpus_of(const std::vector<Input>& inputs) {
  CorpusIndex corpus(CorpusId::unchecked("c"));
  for (const Input& input : inputs) {
    std::vector<RecordMap::Entry> entries;
    for (const auto& [name, value] : input.fields)
      entries.emplace_back(FieldName::unchecked(name), value);
    Record record{RecordId::unchecked(input.id), RecordType::unchecked(input.type),
                  RecordMap::from_entries(std::move(entries)).value(), std::nullopt};
    std::vector<CorpusChunkInput> chunks;
    for (const std::string& key : input.chunks)
      chunks.push_back({ChunkKey::unchecked(key), "text of " + key, {}});
    corpus.upsert(std::move(record), {}, std::move(chunks)).value();
  }
  return corpus;
}

}  // namespace orrimund::graph
