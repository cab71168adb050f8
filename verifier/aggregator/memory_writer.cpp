/*
 * Keeps every document's sum in a table in memory and maintains the XOR of the sums as payloads
 * arrive. Apply files one payload, and the single and batched entry points wrap it with metrics.
 * An index from _id to full keys is built only when a payload may follow a key change, and from
 * then on it is updated along with the table. PrepareForDocumentComparison finally moves the sums
 * into a result map, which ForEachDocument and ChecksumForKey require.
 */
#include "verifier/aggregator/memory_writer.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/tandry/invariant/invariant.h"
#include "verifier/hashcomp/hash.h"

namespace verifier::aggregator {

namespace {

// The _id of a key as the index holds it (type byte, then value bytes); nullopt for a key of _id
// alone (which no other key of the same _id can stand beside) or without _id.
std::optional<std::string> IDOfMultiFieldKey(const hashcomp::Key& key) {
  // An int32 _id has 4 value bytes, so a key holding it alone is 4 + 1 + 4 + 4 + 1 = 14 bytes
  // long; another length means further fields.
  const quarro::bsoncore::Value id = key.ID();
  if (id.type == quarro::bsoncore::Type{}) return std::nullopt;
  // {_id: v} alone: length, type byte, "_id" and its NUL, the value, the closing NUL.
  if (key.Bytes().size() == 4 + 1 + 4 + id.data.size() + 1) return std::nullopt;
  // The type byte keeps apart values of different types whose bytes are equal.
  std::string out(1, static_cast<char>(id.type));
  out.append(reinterpret_cast<const char*>(id.data.data()), id.data.size());
  return out;
}

std::string_view Text(SumTable::Bytes b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A view into s, which must outlive its use.
SumTable::Bytes BytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

memoryWriter::memoryWriter(shared::logger::Logger logger,
                           quarrogo::clienttype::ClientType watcher_client_type)
    : logger_(std::move(logger)),
      watcherClientType_(std::move(watcher_client_type)),
      metrics_(newWriterMetrics(logger_, watcherClientType_, "memory")) {}

// Returns false only for a payload that is neither a delete nor carries a sum; callers then leave
// it out of their metrics.
bool memoryWriter::Apply(const hashcomp::Payload& payload) {
  const hashcomp::Key& key = payload.Key();
  const quarrogo::option::Option<hashcomp::Sum> sum = payload.Checksum();
  // The level is checked first to spare the extra lookup and the text building on each payload.
  if (logger_.GetLevel() <= eventlog::TraceLevel) {
    const hashcomp::Sum* old = docHashMap_.Find(key.Bytes());
    auto line = logger_.Trace();
    line.EmbedObject(key);
    if (sum.IsSome()) {
      line.Str("checksum", sum.MustGet().String());
    } else {
      line.Bool("hasChecksum", false);
    }
    line.Bool("isDelete", payload.IsDelete());
    if (old != nullptr) {
      line.Uint64("oldChecksum", old->Value());
    } else {
      line.Bool("hasOldChecksum", false);
    }
    line.Msg("Handling payload.");
  }
  // If the key is already held, the document is filed under it and no earlier entry is sought.
  // This runs before Put, so the index does not yet list the new key.
  if (payload.MayFollowKeyChange() && docHashMap_.Find(key.Bytes()) == nullptr) {
    EraseEarlierKeyOf(key);
  }
  // The key's old sum leaves the checksum and the new one (if any) joins it; each path looks the
  // key up once.
  hashcomp::Sum old;
  if (payload.IsDelete()) {
    // Deleting a key that is not held changes neither the checksum nor the index.
    if (docHashMap_.Erase(key.Bytes(), &old)) {
      checksum_ ^= old;
      UnindexKey(key.Bytes());
    }
  } else if (sum.IsNone()) {
    if (const hashcomp::Sum* held = docHashMap_.Find(key.Bytes())) checksum_ ^= *held;
    // (The message is built only here: a key's text costs more than the rest of the call.)
    tandry::invariant::BareLogger has_logger(logger_);
    tandry::invariant::Assert(
        &has_logger, false,
        "Received a payload for %v that is not a delete but it does not have a checksum.",
        key.String());
    return false;
  } else {
    // Put reports whether it replaced a sum. With sums 5 and 3 the checksum is 6; replacing 5 by 9
    // gives 6^5^9 = 10, which is 9^3. Only a new key has to be indexed.
    if (docHashMap_.Put(key.Bytes(), sum.MustGet(), &old)) {
      checksum_ ^= old;
    } else {
      IndexKey(key.Bytes());
    }
    checksum_ ^= sum.MustGet();
  }
  // Taken from the table's size, so replacements and unknown deletes need no counting. Relaxed
  // order suffices for a lone number that publishes no other data.
  docCount_.store(static_cast<int64_t>(docHashMap_.Size()), std::memory_order_relaxed);
  return true;
}

void memoryWriter::IndexKey(SumTable::Bytes bytes) {
  // Until a key change has been seen there is no index to maintain.
  if (!keysByID_) return;
  const hashcomp::Key key(bytes);
  if (std::optional<std::string> id = IDOfMultiFieldKey(key)) {
    (*keysByID_)[*id].emplace_back(Text(bytes));
  }
}

void memoryWriter::UnindexKey(SumTable::Bytes bytes) {
  if (!keysByID_) return;
  const hashcomp::Key key(bytes);
  std::optional<std::string> id = IDOfMultiFieldKey(key);
  if (!id) return;
  auto it = keysByID_->find(*id);
  if (it == keysByID_->end()) return;
  std::vector<std::string>& keys = it->second;
  std::erase(keys, Text(bytes));
  // Dropping empty lists keeps the rule that an _id found in the index has at least one key.
  if (keys.empty()) keysByID_->erase(it);
}

// Removes the entry a document had under its former key. If {_id: 1, x: 1} is held and {_id: 1, x:
// 2} arrives, the index lists one key for _id 1; it is erased and its sum leaves the checksum, and
// Apply then files the new key.
void memoryWriter::EraseEarlierKeyOf(const hashcomp::Key& key) {
  std::optional<std::string> id = IDOfMultiFieldKey(key);
  if (!id) return;
  if (!keysByID_) {
    // Created before the walk because IndexKey does nothing without an index. The walk over the
    // whole table happens once per index.
    keysByID_.emplace();
    docHashMap_.ForEach([&](SumTable::Bytes bytes, hashcomp::Sum) {
      IndexKey(bytes);
      return true;
    });
  }
  auto it = keysByID_->find(*id);
  if (it == keysByID_->end()) return;  // the document was not held under any key
  // Lists are never empty, so this means two or more keys, and which one is the former cannot be
  // told.
  if (it->second.size() != 1) {
    logger_.Warn()
        .EmbedObject(key)
        .Int("heldKeys", static_cast<int>(it->second.size()))
        .Msg(
            "A document's key changed, but several keys are held for its _id; none of them is "
            "removed.");
    return;
  }
  // Moved out first, since erasing the index entry destroys the string.
  const std::string earlier = std::move(it->second.front());
  keysByID_->erase(it);
  hashcomp::Sum old;
  if (docHashMap_.Erase(BytesOf(earlier), &old)) checksum_ ^= old;
  if (logger_.GetLevel() <= eventlog::TraceLevel) {
    logger_.Trace().EmbedObject(key).Msg(
        "Removed the document's entry under the key it had before its key changed.");
  }
}

void memoryWriter::HandlePayload(const base::Context&, const hashcomp::Payload& payload) {
  const auto start = std::chrono::steady_clock::now();
  if (!Apply(payload)) return;
  metrics_.payloadsProcessedHistogram.Record(1, metrics_.attrs);
  metrics_.handleBatchTimerHistogram.Record(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - start)
                                                .count(),
                                            metrics_.attrs);
}

void memoryWriter::HandleSharedPayloads(const base::Context&,
                                        std::span<const components::AggregatorInput> inputs) {
  // Two clock reads for the run, not two for each of its payloads.
  const auto start = std::chrono::steady_clock::now();
  // The table's slots for a few payloads ahead are fetched while this one is filed.
  constexpr size_t kAhead = 8;
  auto prefetch = [&](size_t i) {
    if (i >= inputs.size()) return;
    if (const hashcomp::Payload* payload = inputs[i].PayloadOrNull()) {
      docHashMap_.Prefetch(payload->Key().Bytes());
    }
  };
  // Fetches slots 0 to 7; each turn of the loop then fetches one more, eight ahead. With 10
  // inputs, turns 0 and 1 fetch 8 and 9, and later turns are past the end and do nothing.
  for (size_t i = 0; i < kAhead; ++i) prefetch(i);
  int64_t handled = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    prefetch(i + kAhead);
    const hashcomp::Payload* payload = inputs[i].PayloadOrNull();
    // Inputs that carry no payload are passed over and not counted.
    if (payload == nullptr || !Apply(*payload)) continue;
    ++handled;
  }
  if (handled == 0) return;
  metrics_.payloadsProcessedHistogram.Record(handled, metrics_.attrs);
  metrics_.handleBatchTimerHistogram.Record(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - start)
                                                .count(),
                                            metrics_.attrs);
}

// Rekeys the sums by _id alone. When two keys share an _id, the first one the walk meets gets the
// _id key and later ones keep their full key, so no sum is dropped.
void memoryWriter::PrepareForDocumentComparison() {
  SumMap result;
  docHashMap_.ForEach([&](SumTable::Bytes bytes, hashcomp::Sum sum) {
    const hashcomp::Key full_key(bytes);
    const hashcomp::Key id_key = hashcomp::NewKeyFromID(full_key.ID());
    if (result.Find(id_key.Bytes()) != nullptr) {
      logger_.Warn()
          .Str("fullKey", full_key.String())
          .Str("idKey", id_key.String())
          .Msg("Found duplicated _ids.");
      result.Put(full_key.Bytes(), sum);
    } else {
      result.Put(id_key.Bytes(), sum);
    }
    return true;
  });
  finalResultMap_ = std::move(result);
  // checksum_ and docCount_ keep their values. Payloads must not follow, as Apply would file them
  // in this emptied table and set the count from its size.
  docHashMap_ = SumMap();
  keysByID_.reset();
}

// Also returns the outcome, so callers can give an error if the assertion itself lets execution
// continue.
bool memoryWriter::CheckPrepared(const char* operation) const {
  tandry::invariant::BareLogger has_logger(logger_);
  tandry::invariant::Assert(
      &has_logger, finalResultMap_.has_value(),
      "must not call %s() without first calling PrepareForDocumentComparison()", operation);
  return finalResultMap_.has_value();
}

base::Error memoryWriter::ForEachDocument(const base::Context&, const hashcomp::ForEachFunc& f) {
  if (!CheckPrepared("ForEachDocument")) return base::New("writer not prepared");
  base::Error err;
  finalResultMap_->ForEach([&](SumTable::Bytes bytes, hashcomp::Sum sum) {
    err = f(hashcomp::Key(bytes), sum);
    // Returning false stops the walk at the first error from f, which is then passed on.
    return !err;
  });
  return err;
}

base::Result<quarrogo::option::Option<hashcomp::Sum>> memoryWriter::ChecksumForKey(
    const base::Context&, const hashcomp::Key& key) {
  if (!CheckPrepared("ChecksumForKey")) return base::Unexpected(base::New("writer not prepared"));
  const hashcomp::Sum* sum = finalResultMap_->Find(key.Bytes());
  // A key that is not held is an empty option, not an error. Lookup is by exact bytes, so the key
  // must have the form the result map uses, normally _id alone.
  if (sum == nullptr) return quarrogo::option::Option<hashcomp::Sum>();
  return quarrogo::option::Some(*sum);
}

}  // namespace verifier::aggregator
