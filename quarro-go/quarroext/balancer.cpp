/*
 * Asks a sharded cluster for its balancer's state and waits until balancing has come to rest.
 * GetBalancerStatus runs the command and decodes the reply; the one-shot checks judge its mode
 * and, unless that is "off", the collection entries in the config database. The two waits test
 * once up front, then hand a baseline round count and a check callback to one shared polling loop.
 * That loop succeeds only when the check passes and the count has moved. Failures come back as
 * errors, and nothing is kept between calls.
 */
#include "quarro-go/quarroext/balancer.h"

#include <algorithm>

#include "base/format.h"
#include "base/ticker.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/cursor.h"
#include "quarro-driver/quarro/database.h"
#include "quarro-go/quarroext/catalog.h"
#include "quarro-go/quarroext/reply_fields.h"

namespace quarrogo::quarroext {

namespace bc = quarro::bsoncore;
namespace rf = replyfields;

const base::Error ErrBalancerEnabled =
    base::NewSentinel("expected balancer to be disabled, but it is not");

std::string BalancerOnForCollectionsError::Message() const {
  std::vector<std::pair<std::string, uuid::UUID>> list;
  // The map is ordered by UUID, so the pairs are turned round to sort by namespace; the stable
  // sort keeps UUID order among equal namespaces.
  for (const auto& [id, ns] : collections_) list.emplace_back(ns, id);
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> items;
  for (size_t i = 0; i < list.size() && i < maxCollectionsToLog; ++i) {
    items.push_back(base::Sprintf("%s (UUID: %s)", list[i].first, list[i].second.String()));
  }
  if (list.size() > items.size()) {
    // The difference is taken before this item is appended: with 7 collections and a limit of 5 it
    // gives "... and 2 more".
    items.push_back(base::Sprintf("... and %d more", list.size() - items.size()));
  }
  std::string joined;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += items[i];
  }
  return base::Sprintf(
      "if the source balancer is enabled on the cluster level, it must be disabled for all "
      "collections within the namespace filter. %s with balancer enabled: %s",
      items.size() == 1 ? "Collection" : "Collections", joined);
}

base::Result<BalancerStatus> DecodeBalancerStatus(std::span<const uint8_t> reply) {
  bc::Document doc(reply);
  // The bytes are validated before any field is read, and the first field that fails ends the
  // decoding, so callers never get a partly filled status.
  if (base::Error err = doc.Validate()) return base::Unexpected(err);
  BalancerStatus s;
  if (base::Error err = rf::String(doc, "mode", "mode", &s.Mode, true)) {
    return base::Unexpected(err);
  }
  if (base::Error err =
          rf::Bool(doc, "inBalancerRound", "inBalancerRound", &s.InBalancerRound, true)) {
    return base::Unexpected(err);
  }
  if (base::Error err =
          rf::Int64(doc, "numBalancerRounds", "numBalancerRounds", &s.NumBalancerRounds, true)) {
    return base::Unexpected(err);
  }
  return s;
}

base::Result<BalancerStatus> GetBalancerStatus(const base::Context& ctx, quarro::Client& client) {
  quarro::bson::D cmd{{"balancerStatus", int32_t{1}}};
  quarro::SingleResult res =
      client.Database("admin").RunCommand(ctx, base::reflect::Value::OfConst(cmd));
  auto [raw, err] = res.Raw();
  if (err) return base::Unexpected(err);
  return DecodeBalancerStatus(raw);
}

std::pair<BalancerStatus, base::Error> CheckBalancerModeIsOff(const base::Context& ctx,
                                                              quarro::Client& client) {
  base::Result<BalancerStatus> s = GetBalancerStatus(ctx, client);
  // The status here is a default one with an empty Mode, so callers must look at the error before
  // using it.
  if (!s) return {{}, s.error()};
  if (s->Mode != "off") return {*s, ErrBalancerEnabled};
  return {*s, nullptr};
}

base::Result<std::map<uuid::UUID, std::string>> GetCollectionsWithBalancerEnabled(
    const base::Context& ctx, const eventlog::Logger& logger, quarro::Client& client,
    std::span<const uuid::UUID> uuids) {
  base::Result<BalancerStatus> s = GetBalancerStatus(ctx, client);
  if (!s) return base::Unexpected(s.error());
  // Only "off" skips the per-collection query; any other mode, not just "full", goes on to it.
  if (s->Mode == "off") return std::map<uuid::UUID, std::string>();
  logger.Info().Msg(
      "Balancer is enabled at the cluster level; performing collection level balancer check.");

  quarro::bson::A in;
  for (const uuid::UUID& id : uuids) {
    // Subtype 4 is BSON's UUID subtype; the ids go out as their raw bytes, not as text.
    in.push_back(
        quarro::bson::Binary{4, std::vector<uint8_t>(id.bytes().begin(), id.bytes().end())});
  }
  // All three conditions must hold. Comparing with "not false" instead of "true" also keeps
  // entries that have no permitMigrations field, since migrations are allowed unless switched off.
  quarro::bson::D filter{
      {"$and",
       quarro::bson::A{quarro::bson::D{{"uuid", quarro::bson::D{{"$in", in}}}},
                       quarro::bson::D{{"permitMigrations", quarro::bson::D{{"$ne", false}}}},
                       GetConfigCollectionsUnshardedPredicate()}}};
  auto cursor = client.Database("config")
                    .Collection("collections")
                    .Find(ctx, base::reflect::Value::OfConst(filter));
  if (!cursor)
    return base::Unexpected(base::Wrap(cursor.error(), "failed to list sharded collections"));
  std::map<uuid::UUID, std::string> out;
  base::Error read_err;
  // Failures inside the loop are stored and break out instead of returning, so that the cursor is
  // closed on every path.
  while ((*cursor)->Next(ctx)) {
    bc::Document doc((*cursor)->Current);
    std::string ns;
    base::Result<std::optional<bc::Value>> id = rf::Find(doc, "uuid");
    if (!id) {
      read_err = id.error();
      break;
    }
    if (base::Error err = rf::String(doc, "_id", "_id", &ns)) {
      read_err = err;
      break;
    }
    // A missing uuid field and one that is not binary both become nullopt here and share the error
    // below. The size test also guards the copy into the fixed 16-byte array.
    std::optional<bc::BinaryParts> bin = id->has_value() ? (*id)->BinaryOK() : std::nullopt;
    if (!bin || bin->data.size() != uuid::UUID::kSize) {
      read_err = base::New("error decoding key uuid: not a 16-byte binary UUID");
      break;
    }
    uuid::UUID::Bytes bytes{};
    std::copy(bin->data.begin(), bin->data.end(), bytes.begin());
    out[uuid::UUID(bytes)] = std::move(ns);
  }
  // Next also returns false when reading fails, so the cursor must be asked whether this was the
  // real end; a decoding error found earlier is kept instead.
  if (!read_err) read_err = (*cursor)->Err();
  (void)(*cursor)->Close(ctx);
  if (read_err) {
    return base::Unexpected(base::Wrap(read_err, "failed to fetch and decode sharded collections"));
  }
  return out;
}

base::Error EnsureBalancerIsDisabledForCollections(const base::Context& ctx,
                                                   const eventlog::Logger& logger,
                                                   quarro::Client& client,
                                                   std::span<const uuid::UUID> uuids) {
  auto on = GetCollectionsWithBalancerEnabled(ctx, logger, client, uuids);
  if (!on) return on.error();
  if (on->empty()) return nullptr;
  // The collections travel inside the error, so a caller can recover the list from it as well as
  // the text.
  return base::MakeError<BalancerOnForCollectionsError>(std::move(*on));
}

base::Error WaitToEnsureBalancerIsOff(const base::Context& ctx, const eventlog::Logger& logger,
                                      quarro::Client& client) {
  logger.Info().Msg(base::Sprintf("Waiting for %s to ensure that the balancer is not running.",
                                  base::FormatDuration(EnsureBalancerIsOffTimeout)));
  base::Result<BalancerStatus> s = GetBalancerStatus(ctx, client);
  if (!s) return s.error();
  // Only "full" is refused at once. Another mode that is not "off" passes here and is rejected by
  // the check at the first tick.
  if (s->Mode == "full")
    return base::Wrap(ErrBalancerEnabled, "awaiting balancer disablement is futile");
  logger.Debug().Msg(
      "The balancer mode was reported as off. Waiting for the number of rounds to change to "
      "ensure all balancing activity is complete.");
  // The baseline count comes from the same reply as the mode. The callback reads the mode afresh
  // at each tick, so a balancer switched on again ends the wait with ErrBalancerEnabled.
  return WaitForNumBalancerRoundsToIncrease(ctx, logger, client, s->NumBalancerRounds, [&] {
    return CheckBalancerModeIsOff(ctx, client).second;
  });
}

base::Error WaitToEnsureBalancerIsOffForCollections(const base::Context& ctx,
                                                    const eventlog::Logger& logger,
                                                    quarro::Client& client,
                                                    std::span<const uuid::UUID> uuids) {
  logger.Info().Msg(
      base::Sprintf("Waiting for %s to ensure that the balancer is disabled per-collection.",
                    base::FormatDuration(EnsureBalancerIsOffTimeout)));
  if (base::Error err = EnsureBalancerIsDisabledForCollections(ctx, logger, client, uuids)) {
    return err;
  }
  // The baseline is read after the collections have passed the check. Taken earlier, say at 12, a
  // move to 13 while a collection was still being balanced would later count as proof that
  // balancing had ended.
  base::Result<BalancerStatus> s = GetBalancerStatus(ctx, client);
  if (!s) return s.error();
  logger.Debug().Msg(
      "The balancer was reported as off for all required collections. Waiting for the number of "
      "rounds to change to ensure all balancing activity is complete.");
  return WaitForNumBalancerRoundsToIncrease(ctx, logger, client, s->NumBalancerRounds, [&] {
    return EnsureBalancerIsDisabledForCollections(ctx, logger, client, uuids);
  });
}

base::Error WaitForNumBalancerRoundsToIncrease(const base::Context& ctx,
                                               const eventlog::Logger& logger,
                                               quarro::Client& client, int64_t initial,
                                               const std::function<base::Error()>& check) {
  // Time comes from the context's clock, so a manual clock can drive the whole wait. The timeout
  // and tick are copied once, so changing the globals affects later waits but not this one.
  base::Clock& clock = ctx.clock();
  const base::Duration timeout = EnsureBalancerIsOffTimeout;
  const base::Duration tick = waitTick;
  const base::MonotonicTime start = clock.Monotonic();
  const base::MonotonicTime deadline = start + timeout;
  base::Ticker ticker(clock, tick);  // stopped on every way out by its destructor
  for (;;) {
    base::Result<std::optional<base::Time>> got = ticker.C().Recv(ctx);
    // Returns the cause of the context's end rather than the receive error, so a caller that
    // cancelled with "shutting down" gets that error back.
    if (!got) return ctx.Cause();
    // Strictly greater: with a 60 s timeout and 1 s ticks, the tick at 60 s still polls and the
    // one at 61 s fails. The deadline is tested only here, so it does not cut short a command
    // already running.
    if (clock.Monotonic() > deadline) {
      return base::New(base::Sprintf("waited %s for the balancer to stop running but it never did",
                                     base::FormatDuration(timeout)));
    }
    // Runs before the count is looked at, so a changed count is not accepted once balancing is
    // found to be on again.
    if (base::Error err = check()) return err;
    base::Result<BalancerStatus> s = GetBalancerStatus(ctx, client);
    if (!s) return s.error();
    base::Duration since = clock.Monotonic() - start;
    // Any difference ends the wait, a lower count too: from 12, both 13 and 0 would do.
    if (s->NumBalancerRounds != initial) {
      logger.Debug().Msg(
          base::Sprintf("The number of balancer rounds changed after %s. The "
                        "balancer is off.",
                        base::FormatDuration(since)));
      return nullptr;
    }
    logger.Debug().Msg(base::Sprintf(
        "The number of balancer rounds has not changed (from %d) after %s. Will try again in %s.",
        initial, base::FormatDuration(since), base::FormatDuration(tick)));
  }
}

}  // namespace quarrogo::quarroext
