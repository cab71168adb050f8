// The server selectors a call builds before it fills a command builder: the pinned-server wrapper
// (a transaction pinned to a router selects only that router), the read selector that follows a
// running transaction's read preference, the output-aggregate selector, and two argument helpers:
// the collation document and the refusal of multi-key unordered maps for ordered parameters.
//
// Thread-safety: selectors hold read-only values and the call's session; the call owns them.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "quarro-driver/driver/description/server_selector.h"

namespace base::reflect {
class Value;
}
namespace quarro::options {
class AnyValue;
struct Collation;
}  // namespace quarro::options
namespace quarro::readpref {
class ReadPref;
}
namespace quarro::session {
class Client;
}

namespace quarro {

using SelectorPtr = std::shared_ptr<const description::ServerSelector>;

class pinnedServerSelector final : public description::ServerSelector {
 public:
  pinnedServerSelector(SelectorPtr fallback, std::shared_ptr<session::Client> session)
      : fallback_(std::move(fallback)), session_(std::move(session)) {}

  // With the session pinned to an address: only the candidate at that address (an empty list, no
  // error, when it is absent). Otherwise the fallback's choice.
  [[nodiscard]] base::Result<description::ServerList> SelectServer(
      const description::Topology& topology,
      const description::ServerList& candidates) const override;
  // The fallback's description; the selectors of this library describe themselves with none.
  std::string String() const { return {}; }

 private:
  SelectorPtr fallback_;
  std::shared_ptr<session::Client> session_;
};

SelectorPtr makePinnedSelector(std::shared_ptr<session::Client> session, SelectorPtr fallback);
// The read preference within the latency window: the read selector of a handle.
SelectorPtr readSelectorFor(std::shared_ptr<const readpref::ReadPref> rp,
                            base::Duration local_threshold);
// A writable server within the latency window: the write selector of a handle.
SelectorPtr writeSelectorFor(base::Duration local_threshold);
// selector; while the session's transaction runs, its read preference within the latency window
// instead. Wrapped by makePinnedSelector.
SelectorPtr makeReadPrefSelector(std::shared_ptr<session::Client> session, SelectorPtr selector,
                                 base::Duration local_threshold);
// The read preference (the transaction's while it runs) flagged as serving an output aggregate,
// within the latency window, wrapped by makePinnedSelector.
SelectorPtr makeOutputAggregateSelector(std::shared_ptr<session::Client> session,
                                        std::shared_ptr<const readpref::ReadPref> rp,
                                        base::Duration local_threshold);

// The collation document, only the fields that are set, in the fixed order locale, caseLevel,
// caseFirst, strength, numericOrdering, alternate, maxVariable, normalization, backwards.
std::vector<uint8_t> toDocument(const options::Collation& c);

// True for a value of the map kind (M, std::map, std::unordered_map, any described map) with more
// than one entry, found through the dynamic values that hold it (a bson::Value, a
// base::reflect::Any): its entries would go out in key or hash order, so order-sensitive
// parameters ("hint", "sort", "keys", "cmd") refuse it with ErrMapForOrderedArgument. Ordered
// documents, raw documents and maps of one entry pass.
bool isUnorderedMap(const base::reflect::Value& v);
// The same for an option value, as optionValue views it; a value it cannot view passes (its
// encoding then fails on its own).
bool isUnorderedMap(const options::AnyValue& v);

// ErrMapForOrderedArgument naming the order-sensitive parameter that was given such a map.
base::Error orderedArgumentError(const char* param);

}  // namespace quarro
