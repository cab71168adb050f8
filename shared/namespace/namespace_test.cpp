/*
 * Checks the joined text and the log form of both namespace types. LogLine sends an object through
 * a real logger into a CaptureWriter, so the expected strings are whole log lines, with the
 * message last and a newline at the end.
 */
#include "shared/namespace/namespace.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "eventlog/event.h"
#include "eventlog/logger.h"
#include "eventlog/writer.h"

namespace shared::ns {
namespace namespace_test {

class CaptureWriter final : public eventlog::Writer {
 public:
  // Reports the full length and no error, so the logger sees a complete write.
  eventlog::WriteResult Write(std::span<const char> p) override {
    out.append(p.data(), p.size());
    return {p.size(), nullptr};
  }
  std::string out;
};

std::string LogLine(const eventlog::LogObjectMarshaler& obj) {
  auto w = std::make_shared<CaptureWriter>();
  eventlog::New(w).Log().EmbedObject(obj).Msg("m");
  return w->out;
}

TEST(Namespace, TextAndLogForms) {
  // The collection name has a dot of its own, so only the first dot of the joined text separates
  // database from collection.
  Namespace ns{.DB = "sales", .Coll = "orders.2024"};
  EXPECT_EQ(ns.String(), "sales.orders.2024");
  EXPECT_EQ(LogLine(NamespaceLogObject(ns)),
            "{\"db\":\"sales\",\"coll\":\"orders.2024\",\"message\":\"m\"}\n");
}

TEST(UUIDNamespace, TextAndLogForms) {
  auto uuid = quarrogo::uuid::UUID::Parse("0f4e3c2a-9b1d-4e2f-8a3b-1c2d3e4f5a6b");
  ASSERT_TRUE(uuid.has_value());
  UUIDNamespace ns{.DB = "a", .Coll = "b", .UUID = *uuid};
  EXPECT_EQ(ns.NS(), "a.b");
  EXPECT_EQ(ns.Namespace(), (Namespace{"a", "b"}));
  EXPECT_EQ(LogLine(UUIDNamespaceLogObject(ns)),
            "{\"database\":\"a\",\"collection\":\"b\",\"collectionUUID\":"
            "\"0f4e3c2a-9b1d-4e2f-8a3b-1c2d3e4f5a6b\",\"message\":\"m\"}\n");
}

}  // namespace namespace_test
}  // namespace shared::ns
