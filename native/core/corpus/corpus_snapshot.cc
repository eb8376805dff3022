/*
 * Turns a CorpusIndex into the compact JSON snapshot and back again. Encoding validates the
 * corpus, writes the six members in order with the json Writer, and reports a writer error as
 * InvalidFormat. Decoding parses the bytes and reads every member into CorpusParts. It then passes
 * them to CorpusIndex::from_parts with the CorpusSnapshot identity source. Any json read error
 * becomes one InvalidFormat with a fixed decode prefix.
 */
#include "core/corpus/corpus_snapshot.h"

#include <array>

#include "core/corpus/corpus_json.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/model/record_json.h"

namespace orrimund {
namespace {

OrrimundError decode_error(const json::ReadError& error) {
  // The json reader's message is appended to a fixed prefix, so every decode fault surfaces as the
  // same error kind.
  return error::InvalidFormat{"could not decode canonical corpus snapshot: " + error.message};
}

json::ReadResult<CorpusParts> read_parts(std::string_view bytes) {
  json::Parser parser;
  ORRIMUND_ASSIGN_OR_RETURN(const json::Value root, parser.parse(bytes));
  ORRIMUND_ASSIGN_OR_RETURN(const json::Object object,
                            root.as_object("struct CanonicalCorpusSnapshot"));
  json::Value corpus_id, generation, record_store, chunk_identities, chunks, next_chunk_id;
  // read_fields fills these six Values from the root object; each entry carries the flag true.
  std::array<json::Field, 6> members = {{{"corpus_id", true, &corpus_id},
                                         {"generation", true, &generation},
                                         {"record_store", true, &record_store},
                                         {"chunk_identities", true, &chunk_identities},
                                         {"chunks", true, &chunks},
                                         {"next_chunk_id", true, &next_chunk_id}}};
  ORRIMUND_TRY(json::read_fields(object, members));
  ORRIMUND_TRY(next_chunk_id.as_u64());  // must be well-formed, though it is not used

  ORRIMUND_ASSIGN_OR_RETURN(const std::string_view corpus_text, corpus_id.as_string());
  ORRIMUND_ASSIGN_OR_RETURN(const uint64_t generation_number, generation.as_u64());
  ORRIMUND_ASSIGN_OR_RETURN(RecordStore store, read_record_store(record_store));
  // The identity pairs are passed on exactly as stored, repeats included.
  ORRIMUND_ASSIGN_OR_RETURN(auto identities, read_chunk_identities(chunk_identities));
  // The chunk list starts empty here and is filled from the "chunks" array below.
  CorpusParts parts{CorpusId::unchecked(std::string(corpus_text)),
                    generation_number,
                    std::move(store),
                    {},
                    std::move(identities)};
  ORRIMUND_ASSIGN_OR_RETURN(const json::Array rows, chunks.as_array());
  parts.chunks.reserve(rows.size());
  // One chunk row that fails to read aborts the whole decode; no partial parts are returned.
  for (const json::Value row : rows) {
    ORRIMUND_ASSIGN_OR_RETURN(StoredChunk chunk, read_stored_chunk(row));
    parts.chunks.push_back(std::move(chunk));
  }
  return parts;
}

}  // namespace

Result<std::string> corpus_snapshot_bytes(const CorpusIndex& corpus) {
  // Validation runs before any writing, so a corpus that fails it produces no bytes at all.
  ORRIMUND_TRY(corpus.validate());
  json::Writer writer;
  writer.begin_object();
  writer.key("corpus_id");
  writer.string(corpus.corpus_id().as_str());
  writer.key("generation");
  writer.u64(corpus.generation());
  writer.key("record_store");
  write_record_store(writer, corpus.record_store());
  writer.key("chunk_identities");
  write_chunk_identities(writer, corpus.chunk_identities());
  writer.key("chunks");
  writer.begin_array();
  for (const StoredChunk& chunk : corpus.chunks())
    write_stored_chunk(writer, chunk);
  writer.end_array();
  writer.key("next_chunk_id");
  writer.u64(corpus.next_chunk_id());
  writer.end_object();
  // The writer's error is checked only once, after every member has been written.
  if (writer.error()) {
    return std::unexpected(
        error::InvalidFormat{"could not encode canonical corpus snapshot: " + *writer.error()});
  }
  return writer.take();
}

Result<CorpusIndex> corpus_from_snapshot_bytes(std::string_view bytes) {
  // read_parts reports json::ReadError, which is converted here into an OrrimundError before
  // rebuilding.
  auto parts = read_parts(bytes);
  if (!parts)
    return std::unexpected(decode_error(parts.error()));
  return CorpusIndex::from_parts(std::move(*parts), CorpusIndex::IdentitySource::CorpusSnapshot);
}

}  // namespace orrimund
