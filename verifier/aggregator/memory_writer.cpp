#include "verifier/aggregator/memory_writer.h"

#include <chrono>

#include "internal/tandry/invariant/invariant.h"
#include "verifier/hashcomp/hash.h"

namespace verifier::aggregator {

memoryWriter::memoryWriter(shared::logger::Logger logger,
                           quarrogo::clienttype::ClientType watcher_client_type)
    : logger_(std::move(logger)),
      watcherClientType_(std::move(watcher_client_type)),
      metrics_(newWriterMetrics(logger_, watcherClientType_, "memory")) {}

bool memoryWriter::Apply(const hashcomp::Payload& payload) {
  const hashcomp::Key& key = payload.Key();
  const quarrogo::option::Option<hashcomp::Sum> sum = payload.Checksum();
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
  // The key's old sum leaves the checksum and the new one (if any) joins it; each path looks the
  // key up once.
  hashcomp::Sum old;
  if (payload.IsDelete()) {
    if (docHashMap_.Erase(key.Bytes(), &old)) checksum_ ^= old;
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
    if (docHashMap_.Put(key.Bytes(), sum.MustGet(), &old)) checksum_ ^= old;
    checksum_ ^= sum.MustGet();
  }
  docCount_.store(static_cast<int64_t>(docHashMap_.Size()), std::memory_order_relaxed);
  return true;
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
  for (size_t i = 0; i < kAhead; ++i) prefetch(i);
  int64_t handled = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    prefetch(i + kAhead);
    const hashcomp::Payload* payload = inputs[i].PayloadOrNull();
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
  docHashMap_ = SumMap();
}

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
    return !err;
  });
  return err;
}

base::Result<quarrogo::option::Option<hashcomp::Sum>> memoryWriter::ChecksumForKey(
    const base::Context&, const hashcomp::Key& key) {
  if (!CheckPrepared("ChecksumForKey")) return base::Unexpected(base::New("writer not prepared"));
  const hashcomp::Sum* sum = finalResultMap_->Find(key.Bytes());
  if (sum == nullptr) return quarrogo::option::Option<hashcomp::Sum>();
  return quarrogo::option::Some(*sum);
}

}  // namespace verifier::aggregator
