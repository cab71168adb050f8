/*
 * Tests removal from the name list, both of a duplicated name and of an absent one, and the JSON
 * the list adds to a log event.
 */
#include "internal/tandry/tdroutinegroup/components.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eventlog/event.h"
#include "eventlog/logger.h"
#include "shared/logger/logger.h"

namespace tandry::tdroutinegroup {
namespace components_test {

class LineWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override {
    // Overwrites the previous write, so line holds only the latest event.
    line.assign(p.begin(), p.end());
    return {p.size(), nullptr};
  }
  std::string line;
};

std::string Logged(const Components& c) {
  auto out = std::make_shared<LineWriter>();
  eventlog::New(out).Info().EmbedObject(c).Send();
  return out->line;
}

TEST(Components, RemoveTakesOneEntryAndKeepsTheOrder) {
  Components c;
  // An empty list adds no pendingComponents field at all.
  EXPECT_EQ(Logged(c), "{\"level\":\"info\"}\n");
  // "reader" is added twice, so the removal must take the first and leave the one after "applier".
  for (const char* name : {"reader", "applier", "reader", "monitor"}) c.Add(name);
  EXPECT_EQ(c.Remove(nullptr, "reader"), 3u);
  EXPECT_EQ(c.Names(), (std::vector<std::string>{"applier", "reader", "monitor"}));
  EXPECT_EQ(Logged(c),
            "{\"level\":\"info\",\"pendingComponents\":[\"applier\",\"reader\",\"monitor\"]}\n");
}

TEST(Components, RemovingAnAbsentNameIsAnInvariantFailure) {
  std::vector<std::string> fatal;
  // Replaces the fatal action with one that returns, so Remove can go on to report the unchanged
  // count of 1.
  invariant::SetFatalFuncForTest([&](std::string_view msg) { fatal.emplace_back(msg); });
  invariant::BareLogger quiet(shared::logger::NewLogger(nullptr, eventlog::TraceLevel));
  Components c;
  c.Add("reader");
  EXPECT_EQ(c.Remove(&quiet, "writer"), 1u);
  // Reset here because the lambda refers to the local fatal vector.
  invariant::SetFatalFuncForTest(nullptr);
  EXPECT_EQ(fatal,
            std::vector<std::string>{"should remove one, before: [reader], after: [reader]"});
  EXPECT_EQ(c.Names(), std::vector<std::string>{"reader"});
}

}  // namespace components_test
}  // namespace tandry::tdroutinegroup
