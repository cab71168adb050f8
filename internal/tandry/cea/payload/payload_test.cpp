/*
 * Checks the action names the payload structs report, that an ApplyEvent built from a
 * DispatchEvent shares its bytes and UUID, and how per-type counts are summed.
 */
#include "internal/tandry/cea/payload/payload.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tandry::cea::payload {
namespace payload_test {

TEST(Payload, ActionNames) {
  EXPECT_EQ(DispatchEvent().ReaderToDispatcherAction(), "dispatchEvent");
  EXPECT_EQ(UpdateResumeInfo().ReaderToDispatcherAction(), "updateResumeInfo");
  EXPECT_EQ(ApplyEvent().DispatcherToProcessorAction(), "applyEvent");
  EXPECT_EQ(FlushEventsAndReleaseBatchBoundary().DispatcherToProcessorAction(),
            "flushEventsAndReleaseBatchBoundary");
}

TEST(Payload, ApplyEventSharesTheDispatchEventsBytes) {
  const std::vector<uint8_t> doc = {5, 0, 0, 0, 0};
  auto uuid = std::make_shared<const quarrogo::uuid::UUID>(quarrogo::uuid::UUID::New());
  const DispatchEvent d(quarro::bson::Raw(quarro::bson::SharedBytes(doc)), uuid, 10);
  const ApplyEvent a = ApplyEvent::From(d, 20);
  // Equal contents would also pass for a copy, so the addresses and the owning buffer are
  // compared; only the enqueue time differs between the two payloads.
  EXPECT_EQ(a.Event.bytes().data(), d.Event.bytes().data());
  EXPECT_EQ(a.Event.size(), d.Event.size());
  EXPECT_EQ(a.Event.buffer(), d.Event.buffer());
  EXPECT_EQ(a.CollectionUUID, d.CollectionUUID);
  EXPECT_EQ(a.EnqueuedAtNanoTS, 20);
  EXPECT_EQ(d.EnqueuedAtNanoTS, 10);
}

TEST(GetTotalEvents, SumsAndWraps) {
  EXPECT_EQ(GetTotalEvents(nullptr), 0u);
  EXPECT_EQ(GetTotalEvents(EventsPerOpType{}), 0u);
  EXPECT_EQ(GetTotalEvents(EventsPerOpType{{"insert", 3}, {"delete", 4}}), 7u);
  // 0xFFFFFFFF + 2 is 2^32 + 1, which leaves 1 in the 32-bit total.
  EXPECT_EQ(GetTotalEvents(EventsPerOpType{{"insert", 0xFFFFFFFFu}, {"update", 2}}), 1u);
}

}  // namespace payload_test
}  // namespace tandry::cea::payload
