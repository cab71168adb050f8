// InitialHasher: the scan that starts the hashing of one collection. It reads every document of
// the collection on the watched cluster at or after a cluster time, hashes each one and hands the
// payloads to the collection's aggregator, a cursor batch at a time. Change events seen meanwhile
// are held back by the stream hasher and reach the aggregator after the scan's last payload.
//
//   InitialHasher h({.Settings = s, .Logger = l, .WatcherClient = src, .NamespaceCB = ns,
//                    .AggCh = ch});
//   if (base::Error err = h.Run(ctx, cluster_time)) ...;   // "failed to scan and hash ..."
//
// Run is called from one task at a time; the hasher keeps no state between runs.

#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "internal/tandry/metricsdk/attribute.h"
#include "internal/tandry/metricsdk/instrument.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-go/option/option.h"
#include "quarro-go/shardkeys/pattern.h"
#include "shared/logger/logger.h"
#include "verifier/aggregator/aggregator.h"
#include "verifier/aggregator/input.h"
#include "verifier/hashcomp/payload.h"
#include "verifier/vcontext/vcontext.h"
#include "verifier/vsettings/vsettings.h"
#include "verifier/watcher/client.h"

namespace verifier::initialhasher {

// The payload of one scanned document: never a delete.
class InitialPayload final : public hashcomp::Payload {
 public:
  InitialPayload(hashcomp::Key key, hashcomp::Sum sum) : key_(std::move(key)), sum_(sum) {}
  quarrogo::option::Option<hashcomp::Sum> Checksum() const override {
    return quarrogo::option::Some(sum_);
  }
  bool IsDelete() const override { return false; }
  const hashcomp::Key& Key() const override { return key_; }

 private:
  hashcomp::Key key_;
  hashcomp::Sum sum_;
};

// An error met while reading the scan's cursor: its text is the wrapped error's, and it unwraps to
// it.
class CursorError final : public base::ErrorImpl {
 public:
  explicit CursorError(base::Error err) : Err(std::move(err)) {}
  std::string Message() const override { return Err.Message(); }
  std::vector<base::Error> Unwrap() const override { return {Err}; }
  std::string_view TypeName() const override { return "*initialhasher.CursorError"; }

  base::Error Err;
};

struct Options {
  vsettings::Settings Settings = {};
  shared::logger::Logger Logger = {};
  // REQUIRES: not empty.
  watcher::Client WatcherClient = {};
  aggregator::NamespaceCallback NamespaceCB = {};
  // REQUIRES: not null.
  std::shared_ptr<aggregator::InputChannel> AggCh = {};
  // Absent: the collection is not sharded.
  quarrogo::option::Option<quarrogo::shardkeys::Pattern> ShardKey = {};
};

class InitialHasher {
 public:
  // A missing WatcherClient or AggCh is an invariant failure ("Options.WatcherClient must not be
  // empty", "Options.AggCh must not be nil").
  explicit InitialHasher(Options opts);

  // Scans the whole collection once in the verifier's retry loop (a transient failure starts the
  // scan over; code 175 ends it at once). The loop's final error is "failed to scan and hash
  // collection <db>.<coll>: <error>". A context that ends gives its error (with its cause).
  [[nodiscard]] base::Error Run(const base::Context& ctx, quarro::bson::Timestamp cluster_time);

 private:
  base::Error Scan(const vcontext::Context& ctx, quarro::bson::Timestamp cluster_time);

  vsettings::Settings settings_;
  shared::logger::Logger logger_;
  watcher::Client watcherClient_;
  aggregator::NamespaceCallback nsCB_;
  quarrogo::shardkeys::Pattern shardKey_;
  std::shared_ptr<aggregator::InputChannel> AggCh_;
  tandry::metricsdk::Int64Counter docsHashedCounter_;
  tandry::metricsdk::MeasurementAttributes metricAttrs_;
};

}  // namespace verifier::initialhasher
