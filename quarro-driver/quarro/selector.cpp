/*
 * Builds the server selectors that calls hand to their command builders, and detects map arguments
 * whose entry order means nothing. The selectors nest: a preference or write rule is combined with
 * the latency window, and the pinned-server wrapper goes outermost so that a pin overrides
 * everything inside it. makeReadPrefSelector and makeOutputAggregateSelector add that wrapper
 * themselves; readSelectorFor and writeSelectorFor do not, so their results need
 * makePinnedSelector before they respect a pin.
 */
#include "quarro-driver/quarro/selector.h"

#include "base/reflect/value.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/driver/session/session.h"
#include "quarro-driver/internal/serverselector/readpref.h"
#include "quarro-driver/internal/serverselector/serverselector.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/option_value.h"
#include "quarro-driver/quarro/options/any_value.h"
#include "quarro-driver/quarro/options/collation.h"

namespace quarro {

namespace ss = serverselector;

base::Result<description::ServerList> pinnedServerSelector::SelectServer(
    const description::Topology& topology, const description::ServerList& candidates) const {
  // The pin is read at each selection, not when the selector is built, so a session pinned or
  // unpinned in between is followed. A null session counts as unpinned.
  if (session_ && session_->PinnedServerAddr) {
    std::vector<description::Server> out;
    for (const auto& s : candidates) {
      if (s.Addr == *session_->PinnedServerAddr) {
        out.push_back(s);
        break;
      }
    }
    // The fallback is not consulted when the pinned server is missing, because the transaction
    // must not move to another server.
    return description::ServerList(std::move(out));
  }
  return fallback_->SelectServer(topology, candidates);
}

SelectorPtr makePinnedSelector(std::shared_ptr<session::Client> session, SelectorPtr fallback) {
  return std::make_shared<const pinnedServerSelector>(std::move(fallback), std::move(session));
}

SelectorPtr makeReadPrefSelector(std::shared_ptr<session::Client> session, SelectorPtr selector,
                                 base::Duration local_threshold) {
  // The given selector is replaced, not combined. It stays in use without a session, outside a
  // running transaction, or when the transaction has no read preference.
  if (session && session->TransactionRunning() && session->CurrentRp) {
    selector = std::make_shared<const serverselector::Composite>(std::vector<SelectorPtr>{
        std::make_shared<const serverselector::ReadPref>(session->CurrentRp),
        std::make_shared<const serverselector::Latency>(local_threshold)});
  }
  return makePinnedSelector(std::move(session), std::move(selector));
}

SelectorPtr makeOutputAggregateSelector(std::shared_ptr<session::Client> session,
                                        std::shared_ptr<const readpref::ReadPref> rp,
                                        base::Duration local_threshold) {
  // The order of precedence is the running transaction's preference, then the caller's, then
  // primary, so rp is not null when the selector is built.
  if (session && session->TransactionRunning() && session->CurrentRp) rp = session->CurrentRp;
  if (!rp) rp = readpref::Primary();
  auto selector = std::make_shared<const serverselector::Composite>(std::vector<SelectorPtr>{
      std::make_shared<const serverselector::ReadPref>(std::move(rp), true),
      std::make_shared<const serverselector::Latency>(local_threshold)});
  return makePinnedSelector(std::move(session), std::move(selector));
}

std::vector<uint8_t> toDocument(const options::Collation& c) { return c.ToDocument(); }

bool isUnorderedMap(const base::reflect::Value& v) {
  base::reflect::Value held = v;
  // Dynamic values are looked through as the encoder does; the bound only guards a cycle of
  // values that hold themselves.
  for (int depth = 0; held.kind() == base::reflect::Kind::kInterface && depth < 16; ++depth) {
    held = held.Elem();
  }
  // A single entry has only one possible order: {a: 1} passes, while {a: 1, b: -1} is reported. A
  // value still wrapped after 16 steps is not of the map kind and passes.
  return held.kind() == base::reflect::Kind::kMap && held.Len() > 1;
}

bool isUnorderedMap(const options::AnyValue& v) {
  auto view = optionValue(v);
  return view && isUnorderedMap(*view);
}

base::Error orderedArgumentError(const char* param) {
  auto e = std::make_shared<ErrMapForOrderedArgument>();
  e->param_name = param;
  return base::Error(std::move(e));
}

SelectorPtr readSelectorFor(std::shared_ptr<const readpref::ReadPref> rp,
                            base::Duration local_threshold) {
  return std::make_shared<const ss::Composite>(
      std::vector<SelectorPtr>{std::make_shared<const ss::ReadPref>(std::move(rp)),
                               std::make_shared<const ss::Latency>(local_threshold)});
}

SelectorPtr writeSelectorFor(base::Duration local_threshold) {
  return std::make_shared<const ss::Composite>(std::vector<SelectorPtr>{
      std::make_shared<const ss::Write>(), std::make_shared<const ss::Latency>(local_threshold)});
}

}  // namespace quarro
