// The server selection loop. The first pass works on the stored description alone; only when it
// finds nothing does the selection subscribe and wait for newer descriptions, asking every server
// for an immediate check each time a description still offers nothing.

#include <array>

#include "base/clock.h"
#include "quarro-driver/driver/description/server_selector.h"
#include "quarro-driver/driver/operation.h"
#include "quarro-driver/driver/topology/errors.h"
#include "quarro-driver/driver/topology/topology.h"
#include "quarro-driver/internal/logger/logger.h"
#include "quarro-driver/internal/rand/rand.h"
#include "quarro-driver/quarro/address/hostport.h"

namespace quarro::topology {

namespace {

// The selector's own text when it offers one; none of the driver's selectors does.
std::string selectorText(const description::ServerSelector& selector) {
  (void)selector;
  return "";
}

// Keeps a copy of the description the selection failed on, for the error's text, and the cause in
// Wrapped, so that a caller can still find it with base::Is, for example a passed deadline.
base::Error selectionError(const description::Topology& desc, base::Error wrapped) {
  ServerSelectionError e;
  e.Desc = desc;
  e.Wrapped = std::move(wrapped);
  return base::MakeError<ServerSelectionError>(std::move(e));
}

}  // namespace

bool Topology::selectionLogEnabled(int level) const {
  return cfg_.logger != nullptr &&
         cfg_.logger->LevelComponentEnabled(static_cast<logger::Level>(level),
                                            logger::ComponentServerSelection);
}

// REQUIRES: selectionLogEnabled(level) was true, since cfg_.logger is used without a null check.
// The fields are a flat list of alternating keys and values, so extra must hold whole pairs.
void Topology::logServerSelection(int level, const std::string& message,
                                  const description::ServerSelector& selector,
                                  const base::Context& ctx, std::vector<options::AnyValue> extra) {
  const std::string* op = ctx.Value(driver::kOperationLogKey);
  const int32_t* opID = ctx.Value(driver::kOperationIDLogKey);
  logger::KeyValues kv = {"selector",
                          selectorText(selector),
                          "operation",
                          op != nullptr ? *op : std::string(),
                          "topologyDescription",
                          String(),
                          "operationId",
                          static_cast<int64_t>(opID != nullptr ? *opID : 0)};
  for (auto& v : extra) kv.push_back(std::move(v));
  cfg_.logger->Print(static_cast<logger::Level>(level), logger::ComponentServerSelection, message,
                     kv);
}

// Blocks until a server is chosen, an error occurs, the context ends or the topology closes. The
// context alone limits the time; cfg_.ServerSelectionTimeout is read here only for the logged
// remaining time. An empty list from a pass means keep waiting, while an error ends the selection.
base::Result<std::shared_ptr<driver::Server>> Topology::SelectServer(
    const base::Context& ctx, const description::ServerSelector& selector) {
  auto fail = [&](const base::Error& err) -> base::Result<std::shared_ptr<driver::Server>> {
    if (selectionLogEnabled(logger::LevelDebug)) {
      logServerSelection(logger::LevelDebug, "Server selection failed", selector, ctx,
                         {"failure", err.Message()});
    }
    return base::Unexpected(err);
  };
  if (state_.load() != topologyConnected) return fail(ErrTopologyClosed);

  base::Clock& clock = ctx.clock();
  const base::MonotonicTime start = clock.Monotonic();
  if (selectionLogEnabled(logger::LevelDebug)) {
    logServerSelection(logger::LevelDebug, "Server selection started", selector, ctx, {});
  }

  std::optional<driver::Subscription> sub;
  // Ends the subscription on every return path. It points at the optional because sub is filled
  // later, and it is declared after sub so that its destructor runs while sub still exists.
  struct Unsubscriber {
    Topology* t;
    std::optional<driver::Subscription>* sub;
    ~Unsubscriber() {
      if (*sub) (void)t->Unsubscribe(**sub);
    }
  } unsubscriber{this, &sub};

  bool firstPass = true;
  bool waitingLogged = false;
  for (;;) {
    base::Result<description::ServerList> suitable;
    if (firstPass) {
      firstPass = false;
      suitable = selectServerFromDescription(selector, Description());
    } else {
      if (!sub) {
        auto s = Subscribe();
        if (!s) return fail(s.error());
        sub = std::move(*s);
      }
      suitable = selectServerFromSubscription(ctx, *sub->Updates, selector);
    }
    if (!suitable) return fail(suitable.error());

    if (suitable->empty()) {
      if (!waitingLogged && selectionLogEnabled(logger::LevelInfo)) {
        waitingLogged = true;
        // Counted against the configured timeout, not the context's deadline: with 30 s configured
        // and 10 ms spent in the first pass, 29990 is logged.
        const base::Duration elapsed =
            std::chrono::duration_cast<base::Duration>(clock.Monotonic() - start);
        const int64_t remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      cfg_.ServerSelectionTimeout - elapsed)
                                      .count();
        logServerSelection(logger::LevelInfo, "Waiting for suitable server to become available",
                           selector, ctx, {"remainingTimeMS", remaining});
      }
      continue;
    }

    auto found = choose(*suitable);
    if (!found) return fail(found.error());
    std::shared_ptr<SelectedServer> chosen = std::move(*found);
    if (!chosen) continue;  // it left the topology meanwhile: wait for the next description

    if (selectionLogEnabled(logger::LevelDebug)) {
      auto [host, port] = logHostAndPort(chosen->Server->Description().Addr.String());
      logServerSelection(logger::LevelDebug, "Server selection succeeded", selector, ctx,
                         {"serverHost", host, "serverPort", port});
    }
    return std::shared_ptr<driver::Server>(std::move(chosen));
  }
}

// Finds the calling thread's entry for a topology or makes a new one without a choice. The entries
// are thread_local and need no lock, so the reference must stay on this thread.
Topology::ThreadSelection& Topology::threadSelection(uint64_t topology) {
  // A thread works with a few topologies at most (a client per cluster); the oldest entry makes
  // room for another.
  constexpr size_t kEntries = 4;
  thread_local std::array<ThreadSelection, kEntries> entries;
  thread_local size_t next = 0;
  for (ThreadSelection& e : entries) {
    if (e.topology == topology) return e;
  }
  // Slots are overwritten in turn: after filling all four, the next new topology takes slot 0
  // again.
  ThreadSelection& e = entries[next];
  next = (next + 1) % kEntries;
  e = ThreadSelection{.topology = topology};
  return e;
}

// Selects without waiting; null gives no reason, since errors are dropped here. A remembered
// choice is looked for in this thread's entry, then in remembered_, which threads share under
// selectionMu_; only then is the selector asked.
std::shared_ptr<driver::Server> Topology::TrySelectServer(
    const std::shared_ptr<const description::ServerSelector>& selector) {
  // This path writes no log messages, so it declines while debug logging is on.
  if (state_.load() != topologyConnected || selectionLogEnabled(logger::LevelDebug)) return nullptr;
  const bool reusable = selector->DependsOnArgumentsOnly();
  // Read before the description: a description stored after it raises it again, so a selection
  // remembered under this version was made of this description or a later one.
  const uint64_t version = descVersion_.load(std::memory_order_acquire);
  ThreadSelection* mine = reusable ? &threadSelection(serial_) : nullptr;
  // Selectors are compared by pointer. The entry shares ownership of its selector, so no other
  // selector can turn up at that address. The server is held weakly; if it is gone, the search
  // goes on below.
  if (mine != nullptr && mine->version == version && mine->selector == selector) {
    if (std::shared_ptr<Server> server = mine->server.lock()) {
      return std::make_shared<SelectedServer>(std::move(server), mine->kind);
    }
  }
  std::shared_ptr<const description::Topology> desc = desc_.load();
  if (reusable) {
    base::MutexLock lock(selectionMu_);
    // Pointer equality is enough for the description too, because remembered_ keeps it alive and
    // its address cannot be used again.
    if (remembered_.desc == desc && remembered_.selector == selector) {
      if (std::shared_ptr<Server> server = remembered_.server.lock()) {
        *mine = ThreadSelection{.topology = serial_,
                                .version = version,
                                .selector = selector,
                                .server = server,
                                .kind = remembered_.kind};
        return std::make_shared<SelectedServer>(std::move(server), remembered_.kind);
      }
    }
  }
  auto suitable = selectServerFromDescription(*selector, *desc);
  if (!suitable || suitable->empty()) return nullptr;
  // Only a sole candidate is remembered. Among several, choose draws at random and compares
  // operation counts, and a stored result would skip that for later operations.
  const bool one = suitable->size() == 1;
  auto chosen = choose(*suitable);
  if (!chosen || !*chosen) return nullptr;
  if (reusable && one) {
    *mine = ThreadSelection{.topology = serial_,
                            .version = version,
                            .selector = selector,
                            .server = (*chosen)->Server,
                            .kind = (*chosen)->Kind};
    base::MutexLock lock(selectionMu_);
    remembered_ = {std::move(desc), selector, (*chosen)->Server, (*chosen)->Kind};
  }
  return std::shared_ptr<driver::Server>(std::move(*chosen));
}

// Draws two candidates and takes the one with fewer operations; 2 against 3 gives the first, 3
// against 3 the second. If one has left the topology the other is used, and if both have, the
// result is null. REQUIRES: suitable is not empty.
base::Result<std::shared_ptr<SelectedServer>> Topology::choose(
    const description::ServerList& suitable) {
  if (suitable.size() == 1) return FindServer((*suitable).front());
  std::vector<description::Server> candidates(suitable.begin(), suitable.end());
  auto [first, second] = pick2(candidates);
  auto s1 = FindServer(first);
  if (!s1) return s1;
  auto s2 = FindServer(second);
  if (!s2) return s2;
  if (*s1 && *s2) return (*s1)->OperationCount() < (*s2)->OperationCount() ? *s1 : *s2;
  return *s1 ? *s1 : *s2;
}

// The order of the checks matters: an incompatible topology fails before anything else, and a
// load-balanced one returns its servers without the filter on Unknown or the selector.
base::Result<description::ServerList> Topology::selectServerFromDescription(
    const description::ServerSelector& selector, const description::Topology& desc) const {
  if (desc.CompatibilityErr) return base::Unexpected(desc.CompatibilityErr);
  if (desc.Kind == description::TopologyKindLoadBalanced) return desc.Servers;
  std::vector<description::Server> candidates;
  candidates.reserve(desc.Servers.size());
  for (const description::Server& s : desc.Servers) {
    if (s.Kind != description::ServerKind::Unknown) candidates.push_back(s);
  }
  auto selected = selector.SelectServer(desc, description::ServerList(std::move(candidates)));
  if (!selected) {
    return base::Unexpected(selectionError(desc, selected.error()));
  }
  return std::move(*selected);
}

base::Result<description::ServerList> Topology::selectServerFromSubscription(
    const base::Context& ctx, base::Channel<description::Topology>& updates,
    const description::ServerSelector& selector) {
  // Gives the error a topology to report if the context ends before an update arrives; each
  // received description then replaces it.
  description::Topology current = Description();
  for (;;) {
    auto got = updates.Recv(ctx);
    if (!got) {
      return base::Unexpected(selectionError(current, ctx.Err()));
    }
    // A closed queue: the topology was disconnected while the selection waited.
    if (!*got) return base::Unexpected(ErrTopologyClosed);
    current = std::move(**got);
    auto suitable = selectServerFromDescription(selector, current);
    if (!suitable) return suitable;
    if (!suitable->empty()) return suitable;
    RequestImmediateCheck();
  }
}

// REQUIRES: at least two candidates. Swapping the first pick to the end keeps it out of the second
// draw: with [a, b, c] and i = 0 the list becomes [c, b, a], and j is 0 or 1, giving c or b.
std::pair<description::Server, description::Server> Topology::pick2(
    std::vector<description::Server>& candidates) {
  const int64_t n = static_cast<int64_t>(candidates.size());
  const int64_t i = rand_->Intn(n);
  description::Server first = candidates[i];
  std::swap(candidates[i], candidates[n - 1]);
  const int64_t j = rand_->Intn(n - 1);
  return {std::move(first), candidates[j]};
}

}  // namespace quarro::topology
