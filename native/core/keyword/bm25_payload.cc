#include "core/keyword/bm25_payload.h"

#include <algorithm>
#include <bit>
#include <new>
#include <numeric>
#include <optional>
#include <stdexcept>

#include "core/base/byte_reader.h"
#include "core/base/little_endian.h"
#include "core/base/memory.h"
#include "core/base/saturating.h"

namespace orrimund {
namespace {

constexpr std::string_view kMagic = "OMBM";
constexpr uint32_t kVersion = 1;
constexpr size_t kPostingBytes = 8 + 4;
constexpr size_t kLengthBytes = 8 + 4;
constexpr size_t kActiveBytes = 8;
// A term record with an empty term and no postings.
constexpr size_t kMinTermBytes = 4 + 4;

std::unexpected<OrrimundError> does_not_fit_u32(std::string_view what) {
  return invalid_format(std::string(what) + " does not fit in u32");
}

// Calls fn(chunk ID) for each set bit of a bitset by chunk ID, ascending.
template <typename Fn>
void for_each_set_bit(std::span<const uint64_t> words, Fn&& fn) {
  for (size_t word = 0; word < words.size(); ++word) {
    for (uint64_t bits = words[word]; bits != 0; bits &= bits - 1)
      fn(uint64_t{word * 64 + std::countr_zero(bits)});
  }
}

// Calls fn(chunk ID, length) for each chunk with a length in a table by
// chunk ID (`absent` marks the others), ascending.
template <typename Fn>
void for_each_length(std::span<const uint64_t> lengths, uint64_t absent, Fn&& fn) {
  for (uint64_t chunk_id = 0; chunk_id < lengths.size(); ++chunk_id) {
    if (lengths[chunk_id] != absent)
      fn(chunk_id, lengths[chunk_id]);
  }
}

// Sorts [first, last) stably by `key` and keeps the last element of each
// run of equal keys, moved to the front. Returns the new end.
template <typename It, typename Key>
It sort_keeping_last(It first, It last, Key key) {
  std::stable_sort(first, last, [&](const auto& a, const auto& b) { return key(a) < key(b); });
  It out = first;
  for (It run = first; run != last;) {
    It next = run + 1;
    while (next != last && key(*next) == key(*run))
      ++next;
    *out++ = std::move(*(next - 1));
    run = next;
  }
  return out;
}

// Whether a chunk has a stored length, for the check of every posting:
// one bit per ID when the IDs are about as dense as internal IDs are (no
// more words than lengths), a binary search otherwise.
class LengthLookup {
 public:
  explicit LengthLookup(std::span<const PersistedBm25Index::ChunkLength> lengths)
      : lengths_(lengths) {
    if (lengths.empty() || lengths.back().chunk_id / 64 > lengths.size())
      return;
    words_.assign(lengths.back().chunk_id / 64 + 1, 0);
    for (const auto& length : lengths)
      words_[length.chunk_id / 64] |= uint64_t{1} << (length.chunk_id % 64);
  }

  bool contains(uint64_t chunk_id) const {
    if (!words_.empty())
      return chunk_id / 64 < words_.size() && (words_[chunk_id / 64] >> (chunk_id % 64) & 1) != 0;
    const auto found = std::lower_bound(
        lengths_.begin(), lengths_.end(), chunk_id,
        [](const PersistedBm25Index::ChunkLength& l, uint64_t id) { return l.chunk_id < id; });
    return found != lengths_.end() && found->chunk_id == chunk_id;
  }

 private:
  std::span<const PersistedBm25Index::ChunkLength> lengths_;
  std::vector<uint64_t> words_;
};

// The first active chunk without a stored length, if any. Both lists
// ascend, so one walk pairs every active chunk with its length.
std::optional<uint64_t> active_chunk_without_length(
    std::span<const PersistedBm25Index::ChunkLength> lengths, std::span<const uint64_t> active) {
  size_t at = 0;
  for (const uint64_t chunk_id : active) {
    while (at < lengths.size() && lengths[at].chunk_id < chunk_id)
      ++at;
    if (at == lengths.size() || lengths[at].chunk_id != chunk_id)
      return chunk_id;
  }
  return std::nullopt;
}

// The error of a state that a check folded into other work found faulty:
// validate() names the first fault exactly as it would have on its own.
std::unexpected<OrrimundError> validation_fault(const PersistedBm25Index& persisted) {
  Status status = persisted.validate();
  if (status)  // the folded check and validate() disagree
    return invalid_format("bm25 state is inconsistent");
  return std::unexpected(std::move(status).error());
}

// One bit per chunk ID that has a length record in a file, found before the
// terms are read by stepping over them, so that postings can be checked as
// they are read. Empty when the file does not hold together that far or
// the IDs are too sparse for a bit each; `body` starts at the term count.
std::vector<uint64_t> length_bits(std::string_view body) {
  ByteReader reader(body, "bm25");
  const auto skip_terms = [&]() -> Status {
    ORRIMUND_ASSIGN_OR_RETURN(const uint32_t term_count, reader.read_u32());
    for (uint32_t t = 0; t < term_count; ++t) {
      ORRIMUND_ASSIGN_OR_RETURN(const uint32_t term_bytes, reader.read_u32());
      ORRIMUND_TRY(reader.take(term_bytes));
      ORRIMUND_ASSIGN_OR_RETURN(const uint32_t posting_count, reader.read_u32());
      ORRIMUND_TRY(reader.take_records(posting_count, kPostingBytes));
    }
    return {};
  };
  if (!skip_terms())
    return {};
  const auto count = reader.read_u32();
  if (!count)
    return {};
  const auto records = reader.take_records(*count, kLengthBytes);
  if (!records)
    return {};
  uint64_t largest = 0;
  for (size_t at = 0; at < records->size(); at += kLengthBytes)
    largest = std::max(largest, load_little_endian<uint64_t>(records->data() + at));
  if (*count == 0 || largest / 64 > *count)
    return {};
  std::vector<uint64_t> bits(largest / 64 + 1, 0);
  for (size_t at = 0; at < records->size(); at += kLengthBytes) {
    const uint64_t chunk_id = load_little_endian<uint64_t>(records->data() + at);
    bits[chunk_id / 64] |= uint64_t{1} << (chunk_id % 64);
  }
  return bits;
}

// The chunk IDs of the decoded chunks with their deleted flags, ascending;
// when an ID repeats, the later row counts.
class ChunkRows {
 public:
  explicit ChunkRows(std::span<const StoredChunk> chunks) : chunks_(chunks) {
    const bool ascending =
        std::adjacent_find(chunks.begin(), chunks.end(), [](const auto& a, const auto& b) {
          return a.chunk_id >= b.chunk_id;
        }) == chunks.end();
    if (ascending)
      return;  // the usual case: read the chunks in place
    sorted_.reserve(chunks.size());
    for (const StoredChunk& chunk : chunks)
      sorted_.push_back({chunk.chunk_id, chunk.deleted});
    sorted_.erase(sort_keeping_last(sorted_.begin(), sorted_.end(),
                                    [](const Row& row) { return row.chunk_id; }),
                  sorted_.end());
    use_sorted_ = true;
  }

  size_t size() const { return use_sorted_ ? sorted_.size() : chunks_.size(); }
  uint64_t chunk_id(size_t i) const {
    return use_sorted_ ? sorted_[i].chunk_id : chunks_[i].chunk_id;
  }
  bool deleted(size_t i) const { return use_sorted_ ? sorted_[i].deleted : chunks_[i].deleted; }

  // The position of `chunk_id`, searching forward from `from` (IDs are
  // looked up in ascending order); size() when absent.
  size_t find_from(size_t& from, uint64_t id) const {
    while (from < size() && chunk_id(from) < id)
      ++from;
    return from < size() && chunk_id(from) == id ? from : size();
  }

 private:
  struct Row {
    uint64_t chunk_id;
    bool deleted;
  };

  std::span<const StoredChunk> chunks_;
  std::vector<Row> sorted_;
  bool use_sorted_ = false;
};

}  // namespace

void PersistedBm25Index::Builder::reserve(size_t terms, size_t postings, size_t lengths,
                                          size_t active) {
  terms_.reserve(terms);
  postings_.reserve(postings);
  advise_huge_pages(postings_.data(), postings_.capacity() * sizeof(Posting));
  lengths_.reserve(lengths);
  active_.reserve(active);
}

void PersistedBm25Index::Builder::begin_term(std::string_view term) {
  if (terms_ordered_ && !terms_.empty()) {
    const RawTerm& last = terms_.back();
    terms_ordered_ =
        std::string_view(text_).substr(last.text_begin, last.text_end - last.text_begin) < term;
  }
  const size_t text_begin = text_.size();
  text_.append(term);
  terms_.push_back({text_begin, text_.size(), postings_.size(), postings_.size()});
}

void PersistedBm25Index::Builder::add_posting(uint64_t chunk_id, uint64_t term_frequency) {
  RawTerm& term = terms_.back();
  if (term.postings_end > term.postings_begin &&
      postings_[term.postings_end - 1].chunk_id >= chunk_id)
    postings_ordered_ = false;
  postings_.push_back({chunk_id, term_frequency});
  ++term.postings_end;
}

void PersistedBm25Index::Builder::add_postings(std::span<const uint64_t> chunk_ids,
                                               std::span<const uint32_t> term_frequencies) {
  if (chunk_ids.empty())
    return;
  RawTerm& term = terms_.back();
  const size_t at = postings_.size();
  if (term.postings_end > term.postings_begin && postings_[at - 1].chunk_id >= chunk_ids[0])
    postings_ordered_ = false;
  // A term's postings are few enough to stay in cache between the zeroing
  // and the copy.
  postings_.resize(at + chunk_ids.size());
  Posting* out = postings_.data() + at;
  bool ordered = true;
  out[0] = {chunk_ids[0], term_frequencies[0]};
  for (size_t i = 1; i < chunk_ids.size(); ++i) {
    out[i] = {chunk_ids[i], term_frequencies[i]};
    ordered &= chunk_ids[i - 1] < chunk_ids[i];
  }
  postings_ordered_ &= ordered;
  term.postings_end += chunk_ids.size();
}

void PersistedBm25Index::Builder::add_chunk_length(uint64_t chunk_id, uint64_t token_count) {
  if (!lengths_.empty() && lengths_.back().chunk_id >= chunk_id)
    lengths_ordered_ = false;
  lengths_.push_back({chunk_id, token_count});
}

void PersistedBm25Index::Builder::add_active_chunk(uint64_t chunk_id) {
  if (!active_.empty() && active_.back() >= chunk_id)
    active_ordered_ = false;
  active_.push_back(chunk_id);
}

PersistedBm25Index PersistedBm25Index::Builder::build() && {
  PersistedBm25Index built;
  const auto chunk_of = [](const auto& entry) { return entry.chunk_id; };

  if (!postings_ordered_) {
    // Order each term's postings in place; runs only shrink, so writing
    // never overtakes reading.
    size_t out = 0;
    for (RawTerm& term : terms_) {
      const auto first = postings_.begin() + term.postings_begin;
      const auto kept = sort_keeping_last(first, postings_.begin() + term.postings_end, chunk_of);
      const size_t count = kept - first;
      if (out != term.postings_begin)
        std::move(first, kept, postings_.begin() + out);
      term.postings_begin = out;
      term.postings_end = out + count;
      out += count;
    }
    postings_.resize(out);
  }

  if (terms_ordered_) {
    // Text and postings already lie in term order, back to back.
    built.terms_.reserve(terms_.size());
    for (const RawTerm& term : terms_)
      built.terms_.push_back({term.text_end, term.postings_end});
    built.terms_text_ = std::move(text_);
    built.postings_ = std::move(postings_);
  } else {
    std::vector<size_t> order(terms_.size());
    std::iota(order.begin(), order.end(), size_t{0});
    const auto text_of = [this](size_t i) {
      return std::string_view(text_).substr(terms_[i].text_begin,
                                            terms_[i].text_end - terms_[i].text_begin);
    };
    order.erase(sort_keeping_last(order.begin(), order.end(), text_of), order.end());
    built.terms_.reserve(order.size());
    built.postings_.reserve(postings_.size());
    for (const size_t i : order) {
      built.terms_text_.append(text_of(i));
      built.postings_.insert(built.postings_.end(), postings_.begin() + terms_[i].postings_begin,
                             postings_.begin() + terms_[i].postings_end);
      built.terms_.push_back({built.terms_text_.size(), built.postings_.size()});
    }
  }

  if (!lengths_ordered_)
    lengths_.erase(sort_keeping_last(lengths_.begin(), lengths_.end(), chunk_of), lengths_.end());
  built.chunk_lengths_ = std::move(lengths_);
  if (!active_ordered_) {
    std::sort(active_.begin(), active_.end());
    active_.erase(std::unique(active_.begin(), active_.end()), active_.end());
  }
  built.active_chunks_ = std::move(active_);
  return built;
}

std::string_view PersistedBm25Index::term(size_t i) const {
  const size_t begin = i == 0 ? 0 : terms_[i - 1].text_end;
  return std::string_view(terms_text_).substr(begin, terms_[i].text_end - begin);
}

std::span<const PersistedBm25Index::Posting> PersistedBm25Index::postings(size_t i) const {
  const size_t begin = i == 0 ? 0 : terms_[i - 1].postings_end;
  return std::span(postings_).subspan(begin, terms_[i].postings_end - begin);
}

std::optional<uint64_t> PersistedBm25Index::chunk_length(uint64_t chunk_id) const {
  const auto found =
      std::lower_bound(chunk_lengths_.begin(), chunk_lengths_.end(), chunk_id,
                       [](const ChunkLength& length, uint64_t id) { return length.chunk_id < id; });
  if (found == chunk_lengths_.end() || found->chunk_id != chunk_id)
    return std::nullopt;
  return found->token_count;
}

Status PersistedBm25Index::validate() const {
  if (const auto chunk_id = active_chunk_without_length(chunk_lengths_, active_chunks_)) {
    return invalid_format("bm25 active chunk " + std::to_string(*chunk_id) +
                          " has no stored chunk length");
  }
  const LengthLookup has_length(chunk_lengths_);
  for (size_t i = 0; i < term_count(); ++i) {
    const std::string_view text = term(i);
    if (text.empty())
      return invalid_format("bm25 term cannot be empty");
    for (const Posting& posting : postings(i)) {
      if (posting.term_frequency == 0) {
        return invalid_format("bm25 term '" + std::string(text) +
                              "' has zero frequency for chunk " + std::to_string(posting.chunk_id));
      }
      if (!has_length.contains(posting.chunk_id)) {
        return invalid_format("bm25 term '" + std::string(text) + "' references missing chunk " +
                              std::to_string(posting.chunk_id));
      }
    }
  }
  return {};
}

PersistedBm25Index to_persisted(const Bm25Index& index) {
  std::vector<std::pair<std::string_view, const Bm25Index::TermPostings*>> terms;
  terms.reserve(index.terms_.size());
  size_t posting_count = 0;
  for (const auto& [text, postings] : index.terms_) {
    terms.emplace_back(text, &postings);
    posting_count += postings.chunk_ids.size();
  }
  std::sort(terms.begin(), terms.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  PersistedBm25Index::Builder builder;
  builder.reserve(terms.size(), posting_count, index.chunk_lengths_.size(), index.active_count_);
  for (const auto& [text, postings] : terms) {
    builder.begin_term(text);
    // The live index keeps each term's postings in chunk ID order.
    builder.add_postings(postings->chunk_ids, postings->frequencies);
  }
  for_each_length(
      index.chunk_lengths_, Bm25Index::kNoLength,
      [&](uint64_t chunk_id, uint64_t length) { builder.add_chunk_length(chunk_id, length); });
  for_each_set_bit(index.active_words_,
                   [&](uint64_t chunk_id) { builder.add_active_chunk(chunk_id); });
  return std::move(builder).build();
}

Result<Bm25Index> from_persisted(HybridConfiguration configuration,
                                 const PersistedBm25Index& persisted) {
  // Validation is folded into the build, which reads every posting anyway:
  // the cheap whole-list checks come first, the per-posting ones are noted
  // as the postings are copied, and any fault is reported by validate(), so
  // the first fault and its message are those of validating beforehand.
  const auto lengths = persisted.chunk_lengths();
  const auto active = persisted.active_chunks();
  // Sparse IDs could ask for tables far larger than the state itself: such a
  // state is validated in full before anything is allocated.
  if (!lengths.empty() && lengths.back().chunk_id / 64 > lengths.size())
    ORRIMUND_TRY(persisted.validate());
  if (active_chunk_without_length(lengths, active))
    return validation_fault(persisted);
  for (size_t i = 0; i < persisted.term_count(); ++i) {
    if (persisted.term(i).empty())
      return validation_fault(persisted);
  }
  Bm25Index index(std::move(configuration));

  // The live tables are indexed by chunk ID: refuse an ID whose slot cannot
  // be allocated rather than wrap the size or exhaust memory. Every active
  // and (in a valid state) posted ID is among the lengths.
  if (!lengths.empty()) {
    const uint64_t largest = lengths.back().chunk_id;
    const auto too_large = [&]() -> std::unexpected<OrrimundError> {
      ORRIMUND_TRY(persisted.validate());
      return invalid_format("bm25 chunk ID " + std::to_string(largest) + " is too large to map");
    };
    if (largest >= index.chunk_lengths_.max_size())
      return too_large();
    try {
      index.chunk_lengths_.assign(largest + 1, Bm25Index::kNoLength);
      if (!active.empty())
        index.active_words_.assign(active.back() / 64 + 1, 0);
    } catch (const std::bad_alloc&) {
      return too_large();
    } catch (const std::length_error&) {
      return too_large();
    }
  }
  for (const PersistedBm25Index::ChunkLength& length : lengths) {
    // kNoLength marks a missing length; no text has that many tokens.
    index.chunk_lengths_[length.chunk_id] = std::min(length.token_count, Bm25Index::kNoLength - 1);
  }
  for (const uint64_t chunk_id : active) {
    index.active_words_[chunk_id / 64] |= uint64_t{1} << (chunk_id % 64);
    index.active_total_length_ =
        saturating_add(index.active_total_length_, index.chunk_lengths_[chunk_id]);
  }
  index.active_count_ = active.size();

  // The bit table stays in cache where the length table would not.
  const LengthLookup has_length(lengths);
  bool faulty = false;
  index.terms_.reserve(persisted.term_count());
  for (size_t i = 0; i < persisted.term_count(); ++i) {
    const auto postings = persisted.postings(i);
    Bm25Index::TermPostings live;
    live.chunk_ids.reserve(postings.size());
    live.frequencies.reserve(postings.size());
    uint64_t active_postings = 0;
    for (const auto& [chunk_id, frequency] : postings) {
      live.chunk_ids.push_back(chunk_id);
      live.frequencies.push_back(static_cast<uint32_t>(std::min<uint64_t>(frequency, UINT32_MAX)));
      active_postings += index.is_active(chunk_id) ? 1 : 0;
      faulty |= frequency == 0 || !has_length.contains(chunk_id);
    }
    live.active_document_frequency = active_postings;
    live.attach_lengths(index.chunk_lengths_);
    index.terms_.emplace(std::string(persisted.term(i)), std::move(live));
  }
  if (faulty)
    return validation_fault(persisted);
  return index;
}

namespace {

// The file, written in one pass over the postings that also notes every
// fault validate() or the u32 checks of to_payload_bytes would find;
// nullopt when there is one, so that the caller runs those checks for the
// first fault in their order.
std::optional<std::string> write_if_sound(const PersistedBm25Index& persisted) {
  const auto lengths = persisted.chunk_lengths();
  const auto active = persisted.active_chunks();
  if (persisted.term_count() > UINT32_MAX || lengths.size() > UINT32_MAX ||
      active.size() > UINT32_MAX || active_chunk_without_length(lengths, active)) {
    return std::nullopt;
  }
  size_t size =
      kMagic.size() + 4 + 4 + 4 + kLengthBytes * lengths.size() + 4 + kActiveBytes * active.size();
  for (size_t i = 0; i < persisted.term_count(); ++i) {
    const std::string_view text = persisted.term(i);
    const size_t posting_count = persisted.postings(i).size();
    if (text.empty() || text.size() > UINT32_MAX || posting_count > UINT32_MAX)
      return std::nullopt;
    size += kMinTermBytes + text.size() + kPostingBytes * posting_count;
  }

  const LengthLookup has_length(lengths);
  bool faulty = false;
  std::string bytes;
  bytes.resize_and_overwrite(size, [&](char* data, size_t) {
    advise_huge_pages(data, size);
    LittleEndianWriter out(data);
    out.bytes(kMagic);
    out.fixed(kVersion);
    out.fixed(static_cast<uint32_t>(persisted.term_count()));
    for (size_t i = 0; i < persisted.term_count(); ++i) {
      out.string(persisted.term(i));
      const auto postings = persisted.postings(i);
      out.fixed(static_cast<uint32_t>(postings.size()));
      for (const PersistedBm25Index::Posting& posting : postings) {
        faulty |= posting.term_frequency - 1 >= UINT32_MAX;  // zero or above u32
        faulty |= !has_length.contains(posting.chunk_id);
        out.fixed(posting.chunk_id);
        out.fixed(static_cast<uint32_t>(posting.term_frequency));
      }
    }
    out.fixed(static_cast<uint32_t>(lengths.size()));
    for (const PersistedBm25Index::ChunkLength& length : lengths) {
      faulty |= length.token_count > UINT32_MAX;
      out.fixed(length.chunk_id);
      out.fixed(static_cast<uint32_t>(length.token_count));
    }
    out.fixed(static_cast<uint32_t>(active.size()));
    for (const uint64_t chunk_id : active)
      out.fixed(chunk_id);
    return size;
  });
  if (faulty)
    return std::nullopt;
  return bytes;
}

}  // namespace

Result<std::string> to_payload_bytes(const PersistedBm25Index& persisted) {
  if (std::optional<std::string> bytes = write_if_sound(persisted))
    return std::move(*bytes);
  ORRIMUND_TRY(persisted.validate());
  // Check every field against u32 in the order they are written, and size
  // the file exactly.
  if (persisted.term_count() > UINT32_MAX)
    return does_not_fit_u32("bm25 term count");
  size_t size = kMagic.size() + 4 + 4;
  for (size_t i = 0; i < persisted.term_count(); ++i) {
    if (persisted.term(i).size() > UINT32_MAX)
      return does_not_fit_u32("bm25 string length");
    const auto postings = persisted.postings(i);
    if (postings.size() > UINT32_MAX)
      return does_not_fit_u32("bm25 posting count");
    for (const PersistedBm25Index::Posting& posting : postings) {
      if (posting.term_frequency > UINT32_MAX)
        return does_not_fit_u32("bm25 term frequency");
    }
    size += kMinTermBytes + persisted.term(i).size() + kPostingBytes * postings.size();
  }
  const auto lengths = persisted.chunk_lengths();
  if (lengths.size() > UINT32_MAX)
    return does_not_fit_u32("bm25 chunk length count");
  for (const PersistedBm25Index::ChunkLength& length : lengths) {
    if (length.token_count > UINT32_MAX)
      return does_not_fit_u32("bm25 chunk length");
  }
  const auto active = persisted.active_chunks();
  if (active.size() > UINT32_MAX)
    return does_not_fit_u32("bm25 active chunk count");
  size += 4 + kLengthBytes * lengths.size() + 4 + kActiveBytes * active.size();

  std::string bytes;
  bytes.resize_and_overwrite(size, [&](char* data, size_t) {
    advise_huge_pages(data, size);
    LittleEndianWriter out(data);
    out.bytes(kMagic);
    out.fixed(kVersion);
    out.fixed(static_cast<uint32_t>(persisted.term_count()));
    for (size_t i = 0; i < persisted.term_count(); ++i) {
      out.string(persisted.term(i));
      const auto postings = persisted.postings(i);
      out.fixed(static_cast<uint32_t>(postings.size()));
      for (const PersistedBm25Index::Posting& posting : postings) {
        out.fixed(posting.chunk_id);
        out.fixed(static_cast<uint32_t>(posting.term_frequency));
      }
    }
    out.fixed(static_cast<uint32_t>(lengths.size()));
    for (const PersistedBm25Index::ChunkLength& length : lengths) {
      out.fixed(length.chunk_id);
      out.fixed(static_cast<uint32_t>(length.token_count));
    }
    out.fixed(static_cast<uint32_t>(active.size()));
    for (const uint64_t chunk_id : active)
      out.fixed(chunk_id);
    return size;
  });
  return bytes;
}

Result<std::string> to_payload_bytes(const Bm25Index& index) {
  // The live index keeps every term non-empty and its postings in chunk ID
  // order; anything else, or a field too large for the file, takes the
  // general path, which reports it.
  std::vector<std::pair<std::string_view, const Bm25Index::TermPostings*>> terms;
  terms.reserve(index.terms_.size());
  for (const auto& [text, postings] : index.terms_)
    terms.emplace_back(text, &postings);
  std::sort(terms.begin(), terms.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::vector<uint64_t>& lengths = index.chunk_lengths_;
  const auto has_length = [&lengths](uint64_t chunk_id) {
    return chunk_id < lengths.size() && lengths[chunk_id] != Bm25Index::kNoLength;
  };
  bool sound = terms.size() <= UINT32_MAX;
  uint64_t length_count = 0;
  for_each_length(lengths, Bm25Index::kNoLength, [&](uint64_t, uint64_t length) {
    ++length_count;
    sound &= length <= UINT32_MAX;
  });
  uint64_t active_count = 0;
  for_each_set_bit(index.active_words_, [&](uint64_t chunk_id) {
    sound &= has_length(chunk_id);
    ++active_count;
  });
  sound &= length_count <= UINT32_MAX && active_count <= UINT32_MAX;
  size_t size =
      kMagic.size() + 4 + 4 + 4 + kLengthBytes * length_count + 4 + kActiveBytes * active_count;
  for (const auto& [text, postings] : terms) {
    const size_t count = postings->chunk_ids.size();
    sound &= !text.empty() && text.size() <= UINT32_MAX && count <= UINT32_MAX;
    size += kMinTermBytes + text.size() + kPostingBytes * count;
  }
  if (!sound)
    return to_payload_bytes(to_persisted(index));

  std::string bytes;
  bytes.resize_and_overwrite(size, [&](char* data, size_t) {
    advise_huge_pages(data, size);
    LittleEndianWriter out(data);
    out.bytes(kMagic);
    out.fixed(kVersion);
    out.fixed(static_cast<uint32_t>(terms.size()));
    for (const auto& [text, postings] : terms) {
      out.string(text);
      const std::vector<uint64_t>& ids = postings->chunk_ids;
      out.fixed(static_cast<uint32_t>(ids.size()));
      for (size_t i = 0; i < ids.size(); ++i) {
        sound &=
            (i == 0 || ids[i - 1] < ids[i]) && postings->frequencies[i] != 0 && has_length(ids[i]);
        out.fixed(ids[i]);
        out.fixed(postings->frequencies[i]);
      }
    }
    out.fixed(static_cast<uint32_t>(length_count));
    for_each_length(lengths, Bm25Index::kNoLength, [&](uint64_t chunk_id, uint64_t length) {
      out.fixed(chunk_id);
      out.fixed(static_cast<uint32_t>(length));
    });
    out.fixed(static_cast<uint32_t>(active_count));
    for_each_set_bit(index.active_words_, [&](uint64_t chunk_id) { out.fixed(chunk_id); });
    return size;
  });
  if (!sound)
    return to_payload_bytes(to_persisted(index));
  return bytes;
}

std::optional<Bm25Index> from_canonical_payload_bytes(HybridConfiguration configuration,
                                                      std::string_view bytes) {
  if (bytes.size() < kMagic.size() || bytes.substr(0, kMagic.size()) != kMagic)
    return std::nullopt;
  // The lengths and active chunks follow the terms but are needed to check
  // and count postings: the terms are stepped over first.
  ByteReader terms_reader(bytes.substr(kMagic.size()), "bm25");
  ByteReader reader = terms_reader;
  const auto version = reader.read_u32();
  const auto term_count = reader.read_u32();
  if (!version || *version != kVersion || !term_count)
    return std::nullopt;
  terms_reader = reader;
  for (uint32_t t = 0; t < *term_count; ++t) {
    const auto length = reader.read_u32();
    if (!length || !reader.take(*length))
      return std::nullopt;
    const auto count = reader.read_u32();
    if (!count || !reader.take_records(*count, kPostingBytes))
      return std::nullopt;
  }
  const auto length_count = reader.read_u32();
  if (!length_count)
    return std::nullopt;
  const auto length_records = reader.take_records(*length_count, kLengthBytes);
  if (!length_records)
    return std::nullopt;
  const auto active_count = reader.read_u32();
  if (!active_count)
    return std::nullopt;
  const auto active_records = reader.take_records(*active_count, kActiveBytes);
  if (!active_records || reader.remaining() != 0)
    return std::nullopt;

  Bm25Index index(std::move(configuration));
  const size_t lengths = *length_count;
  if (lengths != 0) {
    const uint64_t largest =
        load_little_endian<uint64_t>(length_records->data() + (lengths - 1) * kLengthBytes);
    if (largest / 64 > lengths)
      return std::nullopt;  // sparse: the general path sizes the tables with care
    index.chunk_lengths_.assign(largest + 1, Bm25Index::kNoLength);
  }
  uint64_t previous = 0;
  for (size_t i = 0; i < lengths; ++i) {
    const char* record = length_records->data() + i * kLengthBytes;
    const uint64_t chunk_id = load_little_endian<uint64_t>(record);
    // Out of order, and so possibly beyond the table sized by the last ID.
    if ((i != 0 && chunk_id <= previous) || chunk_id >= index.chunk_lengths_.size())
      return std::nullopt;
    index.chunk_lengths_[chunk_id] = load_little_endian<uint32_t>(record + 8);
    previous = chunk_id;
  }
  const auto has_length = [&index](uint64_t chunk_id) {
    return chunk_id < index.chunk_lengths_.size() &&
           index.chunk_lengths_[chunk_id] != Bm25Index::kNoLength;
  };
  const size_t actives = *active_count;
  if (actives != 0) {
    const uint64_t last =
        load_little_endian<uint64_t>(active_records->data() + (actives - 1) * kActiveBytes);
    if (!has_length(last))
      return std::nullopt;
    index.active_words_.assign(last / 64 + 1, 0);
  }
  for (size_t i = 0; i < actives; ++i) {
    const uint64_t chunk_id =
        load_little_endian<uint64_t>(active_records->data() + i * kActiveBytes);
    if ((i != 0 && chunk_id <= previous) || !has_length(chunk_id) ||
        chunk_id / 64 >= index.active_words_.size()) {
      return std::nullopt;
    }
    index.active_words_[chunk_id / 64] |= uint64_t{1} << (chunk_id % 64);
    index.active_total_length_ =
        saturating_add(index.active_total_length_, index.chunk_lengths_[chunk_id]);
    previous = chunk_id;
  }
  index.active_count_ = actives;

  index.terms_.reserve(*term_count);
  std::string_view previous_term;
  for (uint32_t t = 0; t < *term_count; ++t) {
    const auto term = terms_reader.read_string();
    if (!term || term->empty() || (t != 0 && *term <= previous_term))
      return std::nullopt;
    previous_term = *term;
    const uint32_t count = *terms_reader.read_u32();
    const std::string_view records = *terms_reader.take_records(count, kPostingBytes);
    Bm25Index::TermPostings live;
    live.chunk_ids.resize(count);
    live.frequencies.resize(count);
    uint64_t active_postings = 0;
    bool sound = true;
    for (size_t i = 0; i < count; ++i) {
      const uint64_t chunk_id = load_little_endian<uint64_t>(records.data() + i * kPostingBytes);
      const uint32_t frequency =
          load_little_endian<uint32_t>(records.data() + i * kPostingBytes + 8);
      sound &=
          (i == 0 || live.chunk_ids[i - 1] < chunk_id) && frequency != 0 && has_length(chunk_id);
      live.chunk_ids[i] = chunk_id;
      live.frequencies[i] = frequency;
      active_postings += index.is_active(chunk_id) ? 1 : 0;
    }
    if (!sound)
      return std::nullopt;
    live.active_document_frequency = active_postings;
    live.attach_lengths(index.chunk_lengths_);
    index.terms_.emplace(std::string(*term), std::move(live));
  }
  return index;
}

Result<PersistedBm25Index> from_payload_bytes(std::string_view bytes) {
  if (bytes.size() < kMagic.size())
    return invalid_format("bm25 file ended unexpectedly");
  if (bytes.substr(0, kMagic.size()) != kMagic)
    return invalid_format("bm25 file has invalid magic");
  ByteReader reader(bytes.substr(kMagic.size()), "bm25");
  ORRIMUND_ASSIGN_OR_RETURN(const uint32_t version, reader.read_u32());
  if (version != kVersion)
    return invalid_format("unsupported bm25 file version " + std::to_string(version));

  // Validation is folded into the reading where it can be: every record as
  // read is checked against what validate() requires of the built state.
  // Building only drops repeats, so records that all pass make a state that
  // passes; otherwise validate() runs and names the first fault.
  const std::vector<uint64_t> has_length = length_bits(bytes.substr(kMagic.size() + 4));
  const auto length_known = [&has_length](uint64_t chunk_id) {
    return chunk_id / 64 < has_length.size() && (has_length[chunk_id / 64] >> (chunk_id % 64) & 1);
  };
  bool sound = !has_length.empty();

  PersistedBm25Index::Builder builder;
  ORRIMUND_ASSIGN_OR_RETURN(const uint32_t term_count, reader.read_u32());
  // Postings make up nearly all of a file, so the remaining bytes bound
  // them closely.
  builder.reserve(std::min<size_t>(term_count, reader.remaining() / kMinTermBytes),
                  reader.remaining() / kPostingBytes);
  for (uint32_t t = 0; t < term_count; ++t) {
    ORRIMUND_ASSIGN_OR_RETURN(const std::string_view term, reader.read_string());
    sound &= !term.empty();
    builder.begin_term(term);
    ORRIMUND_ASSIGN_OR_RETURN(const uint32_t posting_count, reader.read_u32());
    ORRIMUND_ASSIGN_OR_RETURN(const std::string_view records,
                              reader.take_records(posting_count, kPostingBytes));
    for (size_t at = 0; at < records.size(); at += kPostingBytes) {
      const uint64_t chunk_id = load_little_endian<uint64_t>(records.data() + at);
      const uint32_t frequency = load_little_endian<uint32_t>(records.data() + at + 8);
      sound &= frequency != 0 && length_known(chunk_id);
      builder.add_posting(chunk_id, frequency);
    }
  }

  ORRIMUND_ASSIGN_OR_RETURN(const uint32_t length_count, reader.read_u32());
  ORRIMUND_ASSIGN_OR_RETURN(const std::string_view length_records,
                            reader.take_records(length_count, kLengthBytes));
  for (size_t at = 0; at < length_records.size(); at += kLengthBytes) {
    builder.add_chunk_length(load_little_endian<uint64_t>(length_records.data() + at),
                             load_little_endian<uint32_t>(length_records.data() + at + 8));
  }
  ORRIMUND_ASSIGN_OR_RETURN(const uint32_t active_count, reader.read_u32());
  ORRIMUND_ASSIGN_OR_RETURN(const std::string_view active_records,
                            reader.take_records(active_count, kActiveBytes));
  for (size_t at = 0; at < active_records.size(); at += kActiveBytes) {
    const uint64_t chunk_id = load_little_endian<uint64_t>(active_records.data() + at);
    sound &= length_known(chunk_id);
    builder.add_active_chunk(chunk_id);
  }

  if (reader.remaining() != 0) {
    return invalid_format("bm25 file has " + std::to_string(reader.remaining()) +
                          " trailing bytes");
  }
  PersistedBm25Index persisted = std::move(builder).build();
  if (!sound)
    ORRIMUND_TRY(persisted.validate());
  return persisted;
}

namespace {

// Both lists ascend.
Status check_ids_against_chunks(std::span<const uint64_t> active,
                                std::span<const uint64_t> length_ids,
                                std::span<const StoredChunk> chunks) {
  const ChunkRows rows(chunks);
  size_t from = 0;
  for (const uint64_t chunk_id : active) {
    const size_t at = rows.find_from(from, chunk_id);
    if (at == rows.size()) {
      return invalid_format("bm25 active chunk " + std::to_string(chunk_id) +
                            " is missing from chunk records");
    }
    if (rows.deleted(at))
      return invalid_format("bm25 active chunk " + std::to_string(chunk_id) + " is tombstoned");
  }
  from = 0;
  for (const uint64_t chunk_id : length_ids) {
    if (rows.find_from(from, chunk_id) == rows.size()) {
      return invalid_format("bm25 length chunk " + std::to_string(chunk_id) +
                            " is missing from chunk records");
    }
  }
  return {};
}

}  // namespace

Status validate_bm25_state_matches_chunks(const PersistedBm25Index& persisted,
                                          std::span<const StoredChunk> chunks) {
  std::vector<uint64_t> length_ids;
  length_ids.reserve(persisted.chunk_lengths().size());
  for (const PersistedBm25Index::ChunkLength& length : persisted.chunk_lengths())
    length_ids.push_back(length.chunk_id);
  return check_ids_against_chunks(persisted.active_chunks(), length_ids, chunks);
}

Status validate_bm25_state_matches_chunks(const Bm25Index& index,
                                          std::span<const StoredChunk> chunks) {
  std::vector<uint64_t> active;
  active.reserve(index.active_count_);
  for_each_set_bit(index.active_words_, [&](uint64_t chunk_id) { active.push_back(chunk_id); });
  std::vector<uint64_t> length_ids;
  for_each_length(index.chunk_lengths_, Bm25Index::kNoLength,
                  [&](uint64_t chunk_id, uint64_t) { length_ids.push_back(chunk_id); });
  return check_ids_against_chunks(active, length_ids, chunks);
}

}  // namespace orrimund
