// Test-only: reading a server's OP_MSG replies in tests: the body document (with a test failure
// when it does not parse) and the flag bits. Plain functions over the caller's bytes.

#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include <gtest/gtest.h>

#include "testcluster/core/value.h"
#include "testcluster/wire/wire.h"

namespace testcluster {

inline Document Body(std::span<const uint8_t> reply) {
  base::Result<OpMsg> msg = ParseOpMsg(reply);
  EXPECT_TRUE(msg) << msg.error().Message();
  if (!msg) return {};
  base::Result<Document> doc = ParseDocument(msg->body);
  EXPECT_TRUE(doc) << doc.error().Message();
  return doc ? *doc : Document();
}

// REQUIRES: reply holds an OP_MSG header and its flag bits.
inline uint32_t Flags(std::span<const uint8_t> reply) {
  uint32_t flags = 0;
  std::memcpy(&flags, reply.data() + kHeaderSize, 4);
  return flags;
}

}  // namespace testcluster
