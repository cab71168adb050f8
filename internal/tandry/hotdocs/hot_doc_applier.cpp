/*
 * Takes queued hot document messages and writes each one to the destination, as a replacement or a
 * delete, in one transaction with the entry that marks it applied. Run starts the routines and
 * waits for them; each loops on the shared queue and hands what it receives to applyMsg. There
 * getDocKeyFilter picks the filter, createCmdFromMsg builds the command, and the counters move
 * after the transaction has succeeded. Run reports success only once the queue has been closed and
 * emptied; an ended context or a failed write comes back as an error.
 */
#include "internal/tandry/hotdocs/hot_doc_applier.h"

#include <any>

#include "base/format.h"
#include "internal/tandry/hotdocs/hot_doc_entry.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/tdcontext/timed_operation.h"
#include "internal/tandry/tdroutinegroup/group.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/dbtypes/session.h"
#include "internal/tandry/util/sharding/sharding.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/dockeys/dockeys.h"
#include "quarro-go/shardkeys/pattern.h"
#include "shared/logger/user_data.h"

namespace tandry::hotdocs {

namespace bson = quarro::bson;
namespace le = shared::labelederror;

namespace {

bson::Raw RawOf(std::vector<uint8_t> bytes) {
  return bson::Raw(bson::SharedBytes(std::move(bytes)));
}

// A document key or id filter as log text: the document when user data may be logged.
std::string FilterText(const bson::Raw& filter) {
  if (!shared::logger::CanLogUserData()) return "<redacted>";
  return filter.String();
}

}  // namespace

HotDocApplier::HotDocApplier(retry::Settings retry_settings, DstClientPtr client,
                             std::shared_ptr<HotDocApplyMsgQueue> queue,
                             hotDocRefetchMetrics* metrics)
    : retrySettings_(std::move(retry_settings)),
      client_(std::move(client)),
      queue_(std::move(queue)),
      metrics_(metrics) {
  // The members are checked, not the parameters, because client and queue have already been moved
  // from at this point.
  invariant::Assert(nullptr, client_ != nullptr && queue_ != nullptr && metrics_ != nullptr,
                    "the hot doc applier needs a client, a queue and counters");
}

LabeledError HotDocApplier::Run(const tdcontext::C& ctx) const {
  tdroutinegroup::Group group = tdroutinegroup::New(ctx, "Hot doc applier group");
  // The routines compete for one queue, so writes need not land in the order in which the messages
  // were queued.
  for (int i = 0; i < kNumHotDocAppliers; ++i) startApplier(group, i);
  return group.Wait();
}

void HotDocApplier::startApplier(const tdroutinegroup::Group& group, int index) const {
  group.NewRoutine(base::Sprintf("Hot doc applier# %v", index),
                   [this, index](const tdcontext::C& ctx) -> LabeledError {
                     while (true) {
                       base::Result<std::optional<HotDocApplyMsg>> got = queue_->Recv(ctx);
                       if (!got) {
                         // When the context has ended, its cause says why the work stopped, so it
                         // is preferred over the plain receive error.
                         base::Error cause = ctx.Cause() ? ctx.Cause() : got.error();
                         return le::NewFromErrorWithMsgf(cause, "Hot doc applier# %v exiting",
                                                         index);
                       }
                       if (!got->has_value()) return nullptr;  // closed and drained
                       // The first failed message ends this routine, and its error becomes the
                       // routine's result in the group. The message is not put back on the queue;
                       // repeated attempts happen inside applyMsg.
                       if (LabeledError err = applyMsg(ctx, **got)) return err;
                     }
                   });
}

// Resolves the filter first, outside the transaction, then runs the write and the entry update
// under the retryer. A message that is neither a delete nor carries a document is refused before
// any server work, since createCmdFromMsg would otherwise build a replacement from an empty value.
LabeledError HotDocApplier::applyMsg(const tdcontext::C& ctx, const HotDocApplyMsg& msg) const {
  if (!msg.isDelete && !msg.fullDoc)
    return le::Newf("Invalid hot-doc apply msg, fullDoc not found");
  const util::dbtypes::DestinationDatabase db = client_->Database(msg.dbName);
  auto [filter, ferr] = getDocKeyFilter(ctx, msg);
  if (ferr) return ferr;
  auto [session, serr] = client_->StartSession("ApplyHotDoc");
  if (serr) return serr;
  // Ends the session on every return path below. It is declared after session and so destroyed
  // before it, which keeps the reference valid.
  struct Ender {
    const util::dbtypes::DestinationSession& s;
    const tdcontext::C& ctx;
    ~Ender() { s.EndSession(ctx); }
  } ender{*session, ctx};

  // Has the same key as the entry persisted earlier for this document, so the upsert replaces that
  // one. It stays constant across attempts: a repeated transaction writes the same entry again.
  const HotDocEntry applied{.Key = {.SrcCollUUID = msg.srcCollUUID, .DocID = msg.docID},
                            .Applied = true};
  // Lives outside the lambdas so that the final log line can show the command. Each attempt
  // overwrites it, leaving the text of the last one.
  std::string applied_cmd_text;
  auto [name, err] =
      retry::New(retrySettings_)
          .WithClientTypeLogField(quarrogo::clienttype::Destination)
          .WithDatabaseLogField(msg.dbName)
          .RunForUUIDAndTransientErrors(
              ctx,
              base::Sprintf("Apply hot-doc %#q to collection, is-delete? %v", DocIDText(msg.docID),
                            msg.isDelete),
              msg.dstCollName,
              [&](const tdcontext::C& c, retry::State&, const std::string& coll) -> LabeledError {
                // The transaction yields no value of its own, so just the error half of the result
                // goes back to the retryer.
                return session
                    ->WithTransaction(
                        c,
                        [&](const tdcontext::C& txn) -> quarro::TransactionResult {
                          // Derived from the transaction's context, so both writes below join the
                          // transaction. Passing c or ctx to either of them would take it out.
                          const tdcontext::C tctx =
                              txn.WithTimedOp(tdcontext::HotDocApplyOperation);
                          // Built anew in each attempt from coll, the name the retryer supplies,
                          // rather than from msg.dstCollName.
                          const bson::D cmd = createCmdFromMsg(coll, msg, filter);
                          applied_cmd_text = CommandText(cmd);
                          tctx.GetLogger().Debug().Collection(coll).Msg(
                              base::Sprintf("Applying hot doc cmd: %#q", applied_cmd_text));
                          // An error returned from this body keeps the transaction from
                          // committing. The document and its applied mark are therefore stored
                          // together or not at all.
                          if (LabeledError e = db.RunCommand(tctx, cmd, msg.dstCollUUID).Err()) {
                            return {std::any(),
                                    le::Wrapf(e, "applying refetched hot doc, is-delete? %v",
                                              msg.isDelete)
                                        .ToError()};
                          }
                          if (LabeledError e = applied.Persist(tctx, *client_)) {
                            return {std::any(), le::Wrap(e, "updating hot doc entry").ToError()};
                          }
                          return {std::any(), nullptr};
                        })
                    .second;
              });
  if (err) return err;
  if (name.empty()) return nullptr;  // the destination collection was dropped: nothing written
  // Counted once the transaction committed, so that a repeated transaction body counts once.
  const int64_t copied =
      msg.isDelete ? metrics_->DocsCopied.load() : metrics_->DocsCopied.fetch_add(1) + 1;
  // One counter is advanced and the other merely read. With other routines running, the two logged
  // numbers are not a joint snapshot: a replacement that moves copied from 4 to 5 logs 5 beside
  // whatever the delete count is just then.
  const int64_t deleted =
      msg.isDelete ? metrics_->DocsDeleted.fetch_add(1) + 1 : metrics_->DocsDeleted.load();
  ctx.GetLogger().Info().Collection(name).Msg(
      base::Sprintf("Applied hot doc cmd: %#q, metrics: %v %v", applied_cmd_text, copied, deleted));
  return nullptr;
}

// Just a replacement in a sharded collection can use the shard key, because the key's values are
// read from the full document. A delete has no document to read, so it falls through to the plain
// `_id` filter, as does an unsharded collection.
std::pair<bson::Raw, LabeledError> HotDocApplier::getDocKeyFilter(const tdcontext::C& ctx,
                                                                  const HotDocApplyMsg& msg) const {
  if (!msg.isDelete && msg.isShardedColl && msg.fullDoc) {
    auto [entry, err] = util::sharding::GetConfigCollectionsEntry(ctx, retrySettings_, client_,
                                                                  msg.dstCollUUID, msg.refetchTs);
    if (err) {
      return {{},
              le::Wrapf(err, "getting sharding config for hot doc dst coll %#q.%#q, uuid: %v",
                        msg.dbName, msg.dstCollName, msg.dstCollUUID.String())};
    }
    // No sharding entry is not an error: the `_id` filter at the end serves that case.
    if (entry) {
      const std::string key_text = entry->Key.String();
      // Gives the three failures below the same context. The shard key pattern is part of the
      // text, but no document values are.
      auto fail = [&](const base::Error& cause, std::string_view what) {
        return std::pair<bson::Raw, LabeledError>{
            {},
            le::NewFromErrorWithMsg(
                cause,
                base::Sprintf("%s for hot doc dst coll %#q.%#q, uuid: %v, shard-key: %#q", what,
                              msg.dbName, msg.dstCollName, msg.dstCollUUID.String(), key_text))};
      };
      base::Result<std::vector<uint8_t>> key_bytes = bson::Marshal(entry->Key);
      if (!key_bytes) return fail(key_bytes.error(), "marshaling shard key");
      base::Result<quarrogo::shardkeys::Pattern> pattern =
          quarrogo::shardkeys::NewPattern(*std::move(key_bytes));
      if (!pattern) return fail(pattern.error(), "building shard key pattern");
      // Takes the filter values from the document itself. With shard key {region: 1} and document
      // {_id: 7, region: "eu", n: 3}, the filter carries region "eu" and `_id` 7, and n is left
      // out.
      base::Result<std::vector<uint8_t>> doc_key =
          quarrogo::dockeys::ExtractDocumentKey(*pattern, msg.fullDoc->Core());
      if (!doc_key) return fail(doc_key.error(), "extracting doc key filter");
      bson::Raw filter = RawOf(*std::move(doc_key));
      ctx.GetLogger()
          .Info()
          .CollectionUUID(msg.srcCollUUID)
          .Collection(msg.dstCollName)
          .Msg(base::Sprintf("Hot doc id: %#q, doc-key: %#q", DocIDText(msg.docID),
                             FilterText(filter)));
      return {std::move(filter), nullptr};
    }
  }
  return getIDFilter(ctx, msg);
}

// Returns a pair only to match getDocKeyFilter, which passes it straight on. A marshaling failure
// is reported as a broken invariant, not through the error half.
std::pair<bson::Raw, LabeledError> getIDFilter(const tdcontext::C& ctx, const HotDocApplyMsg& msg) {
  base::Result<std::vector<uint8_t>> bytes =
      bson::Marshal(bson::D{{"_id", bson::Value::Of(msg.docID)}});
  invariant::AssertNoError(&ctx, bytes ? base::Error() : bytes.error(), "marshaling an _id filter");
  bson::Raw filter = bytes ? RawOf(*std::move(bytes)) : bson::Raw();
  ctx.GetLogger()
      .Info()
      .CollectionUUID(msg.srcCollUUID)
      .Collection(msg.dstCollName)
      .Msg(base::Sprintf("Hot doc id: %#q, id-key: %#q", DocIDText(msg.docID), FilterText(filter)));
  return {std::move(filter), nullptr};
}

bson::D createCmdFromMsg(const std::string& coll_name, const HotDocApplyMsg& msg,
                         const bson::Raw& filter) {
  if (msg.isDelete) {
    // A limit of 0 removes every document that matches the filter instead of stopping at one. If
    // nothing matches, the delete still succeeds, so repeating it does no harm.
    return bson::D{
        {"delete", coll_name},
        {"deletes", bson::A{bson::D{{"q", bson::Value::Of(filter)}, {"limit", int32_t{0}}}}}};
  }
  const bson::Raw doc = msg.fullDoc.value_or(bson::Raw());
  // The update is a pipeline, in which a string such as "$price" inside the document would be read
  // as a field path; `$literal` keeps the content as it is. The upsert inserts the document when
  // the destination does not have it yet.
  return bson::D{
      {"update", coll_name},
      {"updates",
       bson::A{bson::D{
           {"q", bson::Value::Of(filter)},
           {"u", bson::A{bson::D{{"$replaceWith", bson::D{{"$literal", bson::Value::Of(doc)}}}}}},
           {"multi", false},
           {"upsert", true}}}},
      {"bypassDocumentValidation", true},
      {"bypassEmptyTsReplacement", true}};
}

std::string CommandText(const bson::D& cmd) {
  if (shared::logger::CanLogUserData()) return cmd.String();
  // Must come before front(), which is undefined on an empty document.
  if (cmd.empty()) return "";
  // Relies on the command name being the first field with the collection as its value, as
  // createCmdFromMsg builds it. A first value that is not a string leaves the collection name
  // empty.
  const bson::E& first = cmd.front();
  std::string coll;
  if (const std::string* s = first.Value.As<std::string>()) coll = *s;
  return base::Sprintf("%s %#q", first.Key, coll);
}

}  // namespace tandry::hotdocs
