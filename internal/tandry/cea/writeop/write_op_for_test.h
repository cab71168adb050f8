// Hand-written CRUD change events turned into write ops, for the tests of the write ops and of
// coalescing: each event is built as the reader's pipeline leaves it and decoded by the parser the
// applier uses. Test-only.

#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tandry/cea/payload/payload.h"
#include "internal/tandry/cea/types/event_builder_test.h"
#include "internal/tandry/cea/types/optypes.h"
#include "internal/tandry/cea/types/parsed_event.h"
#include "internal/tandry/cea/writeop/writeop.h"

namespace tandry::cea::writeop::testing {

struct EventSpec {
  std::string op_type;
  int32_t id = 1;                                           // the document's _id
  std::optional<int32_t> shard_key = std::nullopt;          // documentKey.sk when set
  std::optional<std::vector<uint8_t>> diff = std::nullopt;  // rawUpdateDescription when set
  uint32_t t = 1;                                           // clusterTime {T: t, I: 1}
};

// {ab: true}: a 10-byte diff.
inline std::vector<uint8_t> Diff10() {
  return types::testing::DocBuilder().Bool("ab", true).Bytes();
}

// {x: "<n - 13 characters>"}: a diff of exactly n bytes. REQUIRES: n >= 13.
inline std::vector<uint8_t> DiffOfSize(size_t n) {
  return types::testing::DocBuilder().Str("x", std::string(n - 13, 'd')).Bytes();
}

inline std::shared_ptr<types::ParsedEvent> Event(const EventSpec& spec) {
  types::testing::DocBuilder key;
  key.I32("_id", spec.id);
  if (spec.shard_key) key.I32("sk", *spec.shard_key);
  types::testing::DocBuilder b;
  b.Doc("_id", types::testing::Token("82" + std::to_string(spec.t)))
      .Str("operationType", spec.op_type)
      .Ts("clusterTime", spec.t, 1)
      .Doc("ns", types::testing::DocBuilder().Str("db", "shop").Str("coll", "orders").Bytes())
      .Doc("documentKey", key.Bytes());
  if (spec.diff) b.Doc("rawUpdateDescription", *spec.diff);
  auto uuid = std::make_shared<const quarrogo::uuid::UUID>(types::testing::FixedUUID());
  const payload::ApplyEvent apply(b.Raw(), uuid, 0);
  auto [ev, err] = types::ParsedEventFromApplyEvent(apply, types::CRUDApplierEvents);
  EXPECT_FALSE(err) << err.Message();
  return std::make_shared<types::ParsedEvent>(std::move(ev));
}

inline std::shared_ptr<WriteOp> Op(const EventSpec& spec) {
  return ParsedEventToWriteOp(Event(spec));
}

}  // namespace tandry::cea::writeop::testing
