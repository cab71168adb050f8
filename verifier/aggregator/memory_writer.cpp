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

void memoryWriter::HandlePayload(const base::Context&, const hashcomp::Payload& payload) {
  const auto start = std::chrono::steady_clock::now();
  const hashcomp::Key& key = payload.Key();
  const quarrogo::option::Option<hashcomp::Sum> sum = payload.Checksum();
  auto it = docHashMap_.find(key);
  if (logger_.GetLevel() <= eventlog::TraceLevel) {
    auto line = logger_.Trace();
    line.EmbedObject(key);
    if (sum.IsSome()) {
      line.Str("checksum", sum.MustGet().String());
    } else {
      line.Bool("hasChecksum", false);
    }
    line.Bool("isDelete", payload.IsDelete());
    if (it != docHashMap_.end()) {
      line.Uint64("oldChecksum", it->second.Value());
    } else {
      line.Bool("hasOldChecksum", false);
    }
    line.Msg("Handling payload.");
  }
  if (it != docHashMap_.end()) checksum_ ^= it->second;
  if (payload.IsDelete()) {
    if (it != docHashMap_.end()) docHashMap_.erase(it);
  } else {
    tandry::invariant::BareLogger has_logger(logger_);
    tandry::invariant::Assert(
        &has_logger, sum.IsSome(),
        "Received a payload for %v that is not a delete but it does not have a checksum.",
        key.String());
    if (sum.IsNone()) return;
    checksum_ ^= sum.MustGet();
    if (it != docHashMap_.end()) {
      it->second = sum.MustGet();
    } else {
      docHashMap_.emplace(key, sum.MustGet());
    }
  }
  docCount_.store(static_cast<int64_t>(docHashMap_.size()), std::memory_order_relaxed);
  metrics_.payloadsProcessedHistogram.Record(1, metrics_.attrs);
  metrics_.handleBatchTimerHistogram.Record(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                            start)
          .count(),
      metrics_.attrs);
}

void memoryWriter::PrepareForDocumentComparison() {
  SumMap result;
  result.reserve(docHashMap_.size());
  for (const auto& [full_key, sum] : docHashMap_) {
    hashcomp::Key id_key = hashcomp::NewKeyFromID(full_key.ID());
    if (result.contains(id_key)) {
      logger_.Warn()
          .Str("fullKey", full_key.String())
          .Str("idKey", id_key.String())
          .Msg("Found duplicated _ids.");
      result.emplace(full_key, sum);
      continue;
    }
    result.emplace(std::move(id_key), sum);
  }
  finalResultMap_ = std::move(result);
  SumMap().swap(docHashMap_);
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
  for (const auto& [key, sum] : *finalResultMap_) {
    if (base::Error err = f(key, sum)) return err;
  }
  return nullptr;
}

base::Result<quarrogo::option::Option<hashcomp::Sum>> memoryWriter::ChecksumForKey(
    const base::Context&, const hashcomp::Key& key) {
  if (!CheckPrepared("ChecksumForKey")) return base::Unexpected(base::New("writer not prepared"));
  auto it = finalResultMap_->find(key);
  if (it == finalResultMap_->end()) return quarrogo::option::Option<hashcomp::Sum>();
  return quarrogo::option::Some(it->second);
}

}  // namespace verifier::aggregator
