// The client bulk write: the checks before anything is sent, the command body, the batches (an
// "ops" and an "nsInfo" document sequence per command) with their per-batch retry mode, the
// reading of each reply and the outcome assembled from every reply read.

#include "quarro-driver/quarro/client_bulk_write.h"

#include <fmt/format.h>

#include <string_view>

#include "base/bytes.h"
#include "base/format.h"
#include "base/reflect/describe.h"
#include "base/reflect/value.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/extjson.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/iterator.h"
#include "quarro-driver/driver/batch_cursor.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/operation.h"
#include "quarro-driver/driver/operation/frame.h"
#include "quarro-driver/driver/session/session.h"
#include "quarro-driver/internal/serverselector/serverselector.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/cursor.h"
#include "quarro-driver/quarro/decoder.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/marshal.h"
#include "quarro-driver/quarro/selector.h"
#include "quarro-driver/quarro/session.h"

namespace quarro {

namespace {

namespace bc = quarro::bsoncore;
namespace reflect = base::reflect;

// Room the command body and the message framing keep beside the two sequences.
constexpr int64_t kBatchSizeReserve = 1000;

// The holder an upserted _id is decoded into.
struct upsertedHolder {
  bson::Value ID;
};
// The tag ties ID to the "_id" key; readCursorInfo relies on it when it decodes an entry's
// "upserted" document into this holder.
TANDRY_RECORD(upsertedHolder, "quarro.upsertedHolder", TANDRY_FIELD(ID, "bson:\"_id\""));

// One write of the call. Its position in modelBatches::pairs is its index in the caller's list,
// and the result maps and the write errors are keyed by that index.
struct clientBulkWritePair {
  std::string ns;  // "<database>.<collection>"
  std::shared_ptr<const ClientWriteModel> model;
};

// A handle on what an option value holds, for the marshalling helpers; the invalid handle for
// an empty value or a type they do not take.
reflect::Value anyValueRef(const options::AnyValue& v) {
  if (v.IsEmpty()) return {};
  if (const auto* x = v.As<bson::Value>()) return reflect::Value::OfConst(*x);
  if (const auto* x = v.As<bson::D>()) return reflect::Value::OfConst(*x);
  if (const auto* x = v.As<bson::M>()) return reflect::Value::OfConst(*x);
  if (const auto* x = v.As<bson::A>()) return reflect::Value::OfConst(*x);
  if (const auto* x = v.As<bson::Raw>()) return reflect::Value::OfConst(*x);
  if (const auto* x = v.As<bson::RawValue>()) return reflect::Value::OfConst(*x);
  if (const auto* x = v.As<std::vector<uint8_t>>()) return reflect::Value::OfConst(*x);
  if (const auto* x = v.As<std::string>()) return reflect::Value::OfConst(*x);
  if (const auto* x = v.As<bool>()) return reflect::Value::OfConst(*x);
  if (const auto* x = v.As<int32_t>()) return reflect::Value::OfConst(*x);
  if (const auto* x = v.As<int64_t>()) return reflect::Value::OfConst(*x);
  if (const auto* x = v.As<double>()) return reflect::Value::OfConst(*x);
  // A value of a type outside the list ends here. Callers test IsEmpty first, so for them an
  // invalid handle means an unsupported type, which they report through unsupportedValue.
  return {};
}

base::Error unsupportedValue(std::string_view what, const options::AnyValue& v) {
  return base::Errorf("cannot marshal %s of type %s", std::string(what), v.TypeName());
}

// The typed error for a hint or sort given as an unordered map: the order of the keys matters in
// both, and such a map cannot say which key comes first.
base::Error mapForOrderedArgument(std::string name) {
  auto e = std::make_shared<ErrMapForOrderedArgument>();
  e->param_name = std::move(name);
  return base::Error(std::move(e));
}

// Which reply handler a model's operation gets.
enum class handlerKind : uint8_t { kInsert, kUpdate, kDelete };

// One entry of a reply's cursor.
struct cursorInfo {
  // Starts false, so an entry without an "ok" field is handled as a failure.
  bool Ok = false;
  // Position within the batch the reply answers, not within the whole call; handle adds offset_ to
  // get the latter.
  int32_t Idx = 0;
  // Unset when the entry has no "code"; handle then reports code 0.
  std::optional<int32_t> Code;
  std::optional<std::string> Errmsg;
  std::vector<uint8_t> ErrInfo;
  int32_t N = 0;
  std::optional<int32_t> NModified;
  bson::Value UpsertedID;
  // The whole entry as received, kept for the raw field of a WriteError, which outlives the cursor
  // the entry was read from.
  std::vector<uint8_t> raw;
};

// Reads an "ok" field that may come as a boolean or as a number: true and 1.0 count as success,
// false and 0 as failure, and a value that is neither boolean nor numeric also as failure.
bool truthy(const bc::Value& v) {
  if (auto b = v.BooleanOK()) return *b;
  if (auto f = v.AsFloat64OK()) return *f != 0;
  return false;
}

// Appends a document-sequence or an array form of one list; the batch routine is the same for
// both, only these three steps differ.
class listWriter {
 public:
  // Opens the list. The writer keeps a reference to the buffer and an offset into it rather than a
  // pointer, so the buffer may reallocate as it grows. Nothing else may be appended to the buffer
  // between here and Close.
  listWriter(bool sequence, std::vector<uint8_t>& buf, std::string_view identifier)
      : sequence_(sequence), buf_(buf) {
    if (sequence_) {
      // A document sequence section of the wire message: the kind byte 1, a 32-bit size, the
      // identifier with its closing zero, then the documents.
      buf_.push_back(1);
      // Taken after the kind byte because the size counts from its own first byte. In an empty
      // buffer with the identifier "ops", the size is at offsets 1 to 4, the name at 5 to 8, and
      // the first document begins at 9.
      start_ = static_cast<int32_t>(buf_.size());
      buf_.insert(buf_.end(), 4, 0);
      buf_.insert(buf_.end(), identifier.begin(), identifier.end());
      buf_.push_back(0);
    } else {
      start_ = bc::AppendArrayElementStart(buf_, identifier);
    }
  }
  void Append(int64_t position, std::span<const uint8_t> doc) {
    if (sequence_) {
      // Documents in a sequence stand back to back without keys, so the position goes unused in
      // this form.
      buf_.insert(buf_.end(), doc.begin(), doc.end());
    } else {
      // A BSON array is a document keyed by decimal positions, so the caller must pass 0, 1, 2 and
      // so on without gaps.
      bc::AppendDocumentElement(buf_, std::to_string(position), doc);
    }
  }
  // Fills in the length left open by the constructor. It measures up to the current end of the
  // buffer, so it must run after the last Append and before anything else is written behind the
  // list.
  base::Error Close() {
    if (!sequence_) return bc::AppendArrayEnd(buf_, start_);
    // With the "ops" header from offset 0 and one 20-byte document, the buffer holds 29 bytes and
    // the size stored is 29 - 1 = 28, which leaves out the kind byte.
    base::StoreLE32(buf_.data() + start_, static_cast<uint32_t>(buf_.size() - start_));
    return nullptr;
  }

 private:
  bool sequence_;
  std::vector<uint8_t>& buf_;
  int32_t start_ = 0;
};

// The batches of one call, the per-batch state the engine rebuilds with every build, and what
// accumulates over the whole call. Belongs to the call; used from its one task.
class modelBatches final : public driver::OperationBatches {
 public:
  // Constant after the call's setup.
  std::vector<clientBulkWritePair> pairs;
  // When true, processResponse returns an error for a reply that shows a failure, which ends the
  // call instead of letting the next batch follow.
  bool ordered = true;
  bool acknowledged = true;
  // The client's setting for the whole call; appendBatch combines it with the contents of a batch
  // to set retryMode.
  bool retryWrites = true;
  std::shared_ptr<session::Client> session;
  std::shared_ptr<Client> client;
  std::shared_ptr<const options::BSONOptions> bsonOpts;
  std::shared_ptr<const bson::Registry> registry;
  // Shared with clientBulkWrite and with the exceptions made in processResponse, so counts added
  // for a later reply show through every holder.
  std::shared_ptr<ClientBulkWriteResult> result;

  // Read by the engine after each build (Operation::RetryModeRef).
  driver::RetryMode retryMode = driver::RetryMode::RetryOnce;

  // Accumulated over the call.
  std::map<int64_t, WriteError> writeErrors;
  // Grows by one for each reply that carries a write concern error; the exceptions take a copy of
  // the list as it stands.
  std::vector<WriteConcernError> writeConcernErrors;

  // Moves past n operations that are done with. This must come after processResponse has handled
  // their reply, because handle uses offset_ as the start of the batch being answered.
  void AdvanceBatches(int64_t n) override {
    offset_ = std::min<int64_t>(offset_ + n, static_cast<int64_t>(pairs.size()));
    // Documents below the new offset will not be built again and can go. Advancing from 0 by 3
    // drops entries 0 to 2 but keeps entry 3, if it was already encoded and then left out for lack
    // of room.
    insertDocs_.erase(insertDocs_.begin(), insertDocs_.lower_bound(offset_));
  }
  base::Result<int64_t> AppendBatchArray(std::vector<uint8_t>& dst, int64_t max_count,
                                         int64_t total_size) override {
    return appendBatch(false, dst, max_count, total_size);
  }
  base::Result<int64_t> AppendBatchSequence(std::vector<uint8_t>& dst, int64_t max_count,
                                            int64_t total_size) override {
    return appendBatch(true, dst, max_count, total_size);
  }
  std::optional<bool> IsOrdered() const override { return ordered; }
  // Operations not yet advanced past: 10 pairs with offset_ at 4 give 6.
  int64_t Size() const override {
    const auto n = static_cast<int64_t>(pairs.size());
    return offset_ >= n ? 0 : n - offset_;
  }

  [[nodiscard]] base::Error processResponse(const base::Context& ctx,
                                            std::span<const uint8_t> reply,
                                            const driver::ResponseInfo& info);

 private:
  [[nodiscard]] base::Result<int64_t> appendBatch(bool sequence, std::vector<uint8_t>& dst,
                                                  int64_t max_count, int64_t total_size);
  // The operation document of the model at `index` (namespace index ns_index); marks the batch
  // not retryable for a multi-document update or delete.
  [[nodiscard]] base::Result<std::vector<uint8_t>> buildOperation(int64_t index, int32_t ns_index,
                                                                  bool& multi);
  [[nodiscard]] base::Result<std::vector<uint8_t>> insertDocument(int64_t index,
                                                                  const ClientInsertOneModel& m);
  [[nodiscard]] base::Error appendUpdate(std::vector<uint8_t>& doc, int32_t ns_index,
                                         const bson::Value& filter, const bson::Value& update,
                                         bool replacement, bool multi,
                                         const std::vector<bson::Value>* array_filters,
                                         const std::shared_ptr<const options::Collation>& collation,
                                         const std::optional<bool>& upsert, const bson::Value& hint,
                                         const bson::Value* sort);
  [[nodiscard]] base::Error appendDelete(std::vector<uint8_t>& doc, int32_t ns_index,
                                         const bson::Value& filter, bool multi,
                                         const std::shared_ptr<const options::Collation>& collation,
                                         const bson::Value& hint);
  [[nodiscard]] base::Error appendHintOrSort(std::vector<uint8_t>& doc, std::string_view key,
                                             const bson::Value& v);
  // Handles one cursor entry; false when it reports a failure.
  bool handle(handlerKind kind, const cursorInfo& entry);

  // Index in pairs of the first operation of the current batch. Building a batch leaves it alone,
  // so a rebuild starts from the same operation.
  int64_t offset_ = 0;
  // Rebuilt with every build of a batch.
  std::vector<handlerKind> cursorHandlers_;
  // The _id of each insert built for the current batch, keyed by its index in the whole call;
  // handle reads it to fill InsertResults, as the reply's entries do not supply the inserted _id.
  std::map<int64_t, bson::Value> newIDMap_;
  // The inserted documents of the batches not yet advanced past, each with the _id it was given,
  // so that a rebuilt batch (a retry) sends the same identifiers and the server can recognise it.
  std::map<int64_t, EnsuredID> insertDocs_;
};

// Encodes the model's document and settles its _id on the first build; later builds of the same
// index take the stored bytes and do not encode again.
base::Result<std::vector<uint8_t>> modelBatches::insertDocument(int64_t index,
                                                                const ClientInsertOneModel& m) {
  auto it = insertDocs_.find(index);
  if (it == insertDocs_.end()) {
    auto doc = marshal(reflect::Value::OfConst(m.Document), bsonOpts.get(), registry);
    if (!doc) return base::Unexpected(doc.error());
    auto ensured = ensureID(std::move(*doc), bson::NilObjectID, bsonOpts.get(), registry);
    if (!ensured) return base::Unexpected(ensured.error());
    it = insertDocs_.emplace(index, std::move(*ensured)).first;
  }
  // Set on the cached path too, because appendBatch clears newIDMap_ at the start of every build.
  newIDMap_[index] = it->second.id;
  return it->second.doc;
}

// Adds a hint or a sort under the given key. An empty value adds nothing and is no error. The
// value keeps its own BSON type, so a hint can be an index name as well as a document.
base::Error modelBatches::appendHintOrSort(std::vector<uint8_t>& doc, std::string_view key,
                                           const bson::Value& v) {
  if (v.IsEmpty()) return nullptr;
  if (isUnorderedMap(reflect::Value::OfConst(v))) {
    return mapForOrderedArgument(std::string(key));
  }
  auto raw = marshalValue(reflect::Value::OfConst(v), bsonOpts.get(), registry);
  if (!raw) return raw.error();
  bc::AppendValueElement(doc, key, raw->Core());
  return nullptr;
}

// Shared by the update-one, update-many and replace-one models; a null array_filters or sort marks
// a field the model does not have. On an error doc is left half written, which does no harm
// because buildOperation then discards it.
base::Error modelBatches::appendUpdate(std::vector<uint8_t>& doc, int32_t ns_index,
                                       const bson::Value& filter, const bson::Value& update,
                                       bool replacement, bool multi,
                                       const std::vector<bson::Value>* array_filters,
                                       const std::shared_ptr<const options::Collation>& collation,
                                       const std::optional<bool>& upsert, const bson::Value& hint,
                                       const bson::Value* sort) {
  bc::AppendInt32Element(doc, "update", ns_index);
  if (filter.IsEmpty()) return base::New("update filter cannot be nil");
  auto f = marshal(reflect::Value::OfConst(filter), bsonOpts.get(), registry);
  if (!f) return f.error();
  bc::AppendDocumentElement(doc, "filter", *f);
  bson::RawValue mods;
  // The flag is the reverse of replacement: true for the two update models, false for a
  // replacement. The result is a typed value, not a bare document, so "updateMods" takes whatever
  // BSON type the marshalling gives.
  if (base::Error err = marshalUpdateValue(reflect::Value::OfConst(update), bsonOpts.get(),
                                           registry, !replacement, mods)) {
    return err;
  }
  bc::AppendValueElement(doc, "updateMods", mods.Core());
  bc::AppendBooleanElement(doc, "multi", multi);
  // A null list and an empty one are treated alike: the field is left out rather than sent as an
  // empty array.
  if (array_filters != nullptr && !array_filters->empty()) {
    // The returned offset marks where the array's length belongs; AppendArrayEnd needs it once the
    // filters have been added under "0", "1" and so on.
    const int32_t arr = bc::AppendArrayElementStart(doc, "arrayFilters");
    for (size_t i = 0; i < array_filters->size(); ++i) {
      auto af = marshal(reflect::Value::OfConst((*array_filters)[i]), bsonOpts.get(), registry);
      if (!af) return af.error();
      bc::AppendDocumentElement(doc, std::to_string(i), *af);
    }
    if (base::Error err = bc::AppendArrayEnd(doc, arr)) return err;
  }
  if (collation) bc::AppendDocumentElement(doc, "collation", toDocument(*collation));
  // Written whenever the caller set it, even to false; when unset, the field is left out and the
  // server's default applies.
  if (upsert) bc::AppendBooleanElement(doc, "upsert", *upsert);
  if (base::Error err = appendHintOrSort(doc, "hint", hint)) return err;
  if (sort != nullptr) {
    if (base::Error err = appendHintOrSort(doc, "sort", *sort)) return err;
  }
  return nullptr;
}

// Shared by the delete-one and delete-many models, which differ here just in multi. As in
// appendUpdate, an error leaves doc half written for buildOperation to drop.
base::Error modelBatches::appendDelete(std::vector<uint8_t>& doc, int32_t ns_index,
                                       const bson::Value& filter, bool multi,
                                       const std::shared_ptr<const options::Collation>& collation,
                                       const bson::Value& hint) {
  bc::AppendInt32Element(doc, "delete", ns_index);
  if (filter.IsEmpty()) return base::New("delete filter cannot be nil");
  auto f = marshal(reflect::Value::OfConst(filter), bsonOpts.get(), registry);
  if (!f) return f.error();
  bc::AppendDocumentElement(doc, "filter", *f);
  bc::AppendBooleanElement(doc, "multi", multi);
  if (collation) bc::AppendDocumentElement(doc, "collation", toDocument(*collation));
  return appendHintOrSort(doc, "hint", hint);
}

// Operation documents, fields in this order:
//   insert: {insert: <ns index>, document: <the document, _id first when it had none>}
//   update: {update: <ns index>, filter, updateMods, multi, [arrayFilters], [collation],
//            [upsert], [hint], [sort]}
//   delete: {delete: <ns index>, filter, multi, [collation], [hint]}
base::Result<std::vector<uint8_t>> modelBatches::buildOperation(int64_t index, int32_t ns_index,
                                                                bool& multi) {
  // Not null by the time a batch is built: clientBulkWrite turns away a call with a missing model
  // before it executes the operation.
  const ClientWriteModel* model = pairs[index].model.get();
  std::vector<uint8_t> doc;
  const int32_t at = bc::AppendDocumentStart(doc);
  base::Error err;
  if (const auto* m = dynamic_cast<const ClientInsertOneModel*>(model)) {
    // Every branch adds one handler, in build order, so a position in cursorHandlers_ is the
    // operation's place in the batch. That is the number a reply entry gives as "idx".
    cursorHandlers_.push_back(handlerKind::kInsert);
    auto ins = insertDocument(index, *m);
    if (!ins) return base::Unexpected(ins.error());
    bc::AppendInt32Element(doc, "insert", ns_index);
    bc::AppendDocumentElement(doc, "document", *ins);
  } else if (const auto* m = dynamic_cast<const ClientUpdateOneModel*>(model)) {
    cursorHandlers_.push_back(handlerKind::kUpdate);
    err = appendUpdate(doc, ns_index, m->Filter, m->Update, false, false, &m->ArrayFilters,
                       m->Collation, m->Upsert, m->Hint, &m->Sort);
  } else if (const auto* m = dynamic_cast<const ClientUpdateManyModel*>(model)) {
    cursorHandlers_.push_back(handlerKind::kUpdate);
    // Set to true here and for delete-many, and not set back by other models, so a single
    // multi-document operation decides the retry mode for the whole batch. Retryable writes do not
    // cover operations that change many documents.
    multi = true;
    err = appendUpdate(doc, ns_index, m->Filter, m->Update, false, true, &m->ArrayFilters,
                       m->Collation, m->Upsert, m->Hint, nullptr);
  } else if (const auto* m = dynamic_cast<const ClientReplaceOneModel*>(model)) {
    cursorHandlers_.push_back(handlerKind::kUpdate);
    // A replacement has no array filters, hence the null, but it does take a sort, as update-one
    // does.
    err = appendUpdate(doc, ns_index, m->Filter, m->Replacement, true, false, nullptr, m->Collation,
                       m->Upsert, m->Hint, &m->Sort);
  } else if (const auto* m = dynamic_cast<const ClientDeleteOneModel*>(model)) {
    cursorHandlers_.push_back(handlerKind::kDelete);
    err = appendDelete(doc, ns_index, m->Filter, false, m->Collation, m->Hint);
  } else if (const auto* m = dynamic_cast<const ClientDeleteManyModel*>(model)) {
    cursorHandlers_.push_back(handlerKind::kDelete);
    multi = true;
    err = appendDelete(doc, ns_index, m->Filter, true, m->Collation, m->Hint);
  }
  if (err) return base::Unexpected(err);
  // Writes the closing byte and fills in the length at the offset AppendDocumentStart returned;
  // until then doc is not a valid document.
  if (base::Error end = bc::AppendDocumentEnd(doc, at)) return base::Unexpected(end);
  return doc;
}

// One batch: the "ops" list, then the "nsInfo" list ({ns: <namespace>} per namespace, in the
// order the batch first uses them, so that namespace indexes restart at 0 in every batch). A
// batch ends before the operation that brings the running size to total_size - 1000.
base::Result<int64_t> modelBatches::appendBatch(bool sequence, std::vector<uint8_t>& dst,
                                                int64_t max_count, int64_t total_size) {
  const auto models = static_cast<int64_t>(pairs.size());
  // The end of the input is an error value of its own, distinct from the count 0 returned below
  // when operations remain but none was taken.
  if (offset_ >= models) return base::Unexpected(bc::ErrEOF);
  // A rebuild for a retry starts over from offset_, so what an earlier build left here would shift
  // the handler positions.
  cursorHandlers_.clear();
  newIDMap_.clear();
  std::map<std::string, int32_t, std::less<>> ns_indexes;

  // The buffer may already hold earlier parts of the command. Remembering its length lets a failed
  // or empty build cut off just what was added here.
  const size_t dst_start = dst.size();
  // The two lists grow side by side, but in the output "nsInfo" must follow the finished "ops", so
  // it is gathered in a buffer of its own.
  std::vector<uint8_t> ns_info;
  listWriter ops(sequence, dst, "ops");
  listWriter nss(sequence, ns_info, "nsInfo");
  // Starts with what is already in the buffer and the headers both writers have just added, so
  // these count against total_size too.
  int64_t size = static_cast<int64_t>(dst.size() + ns_info.size());
  bool multi = false;
  int64_t count = 0;
  for (int64_t i = offset_; i < models && count < max_count; ++i) {
    const std::string& ns = pairs[i].ns;
    auto known = ns_indexes.find(ns);
    const bool is_new = known == ns_indexes.end();
    // Numbers namespaces by first use in this batch: operations on a.x, b.y and a.x get the
    // indexes 0, 1 and 0.
    const auto ns_index = is_new ? static_cast<int32_t>(ns_indexes.size()) : known->second;
    auto op = buildOperation(i, ns_index, multi);
    if (!op) {
      dst.resize(dst_start);
      return base::Unexpected(op.error());
    }
    // A namespace's name is counted once per batch. A 200-byte operation on a new 10-byte
    // namespace adds 210, and the next 200-byte operation on that namespace adds 200.
    size += static_cast<int64_t>(op->size()) + (is_new ? static_cast<int64_t>(ns.size()) : 0);
    // With a total_size of 48000 the limit is 47000: an operation that brings the size to 46999
    // goes in, one that brings it to 47000 waits. The waiting operation opens the next batch, and
    // if it is an insert, insertDocs_ still holds its bytes and its _id.
    if (size >= total_size - kBatchSizeReserve) break;
    ops.Append(count, *op);
    // The namespace is recorded after its operation has passed the size check, so "nsInfo" does
    // not list a namespace that no operation of the batch uses.
    if (is_new) {
      ns_indexes.emplace(ns, ns_index);
      std::vector<uint8_t> entry;
      const int32_t at = bc::AppendDocumentStart(entry);
      bc::AppendStringElement(entry, "ns", ns);
      if (base::Error err = bc::AppendDocumentEnd(entry, at)) return base::Unexpected(err);
      nss.Append(ns_index, entry);
    }
    ++count;
  }
  // Nothing was taken, because the first operation already reaches the limit or max_count allows
  // none. The list headers are removed so that the buffer is as it was on entry.
  if (count == 0) {
    dst.resize(dst_start);
    return 0;
  }
  // "ops" must be closed before the namespace bytes are copied in behind it; closed later, its
  // length would take in the "nsInfo" section as well.
  if (base::Error err = ops.Close()) return base::Unexpected(err);
  if (base::Error err = nss.Close()) return base::Unexpected(err);
  dst.insert(dst.end(), ns_info.begin(), ns_info.end());
  // Decided afresh for every batch; the engine sees it through RetryModeRef, so a batch with a
  // multi-document write does not affect the mode of the one after it.
  retryMode = retryWrites && !multi ? driver::RetryMode::RetryOnce : driver::RetryMode::RetryNone;
  return count;
}

// Turns one entry of the reply's cursor into a cursorInfo. Keys it does not know are passed over;
// a known field that cannot be read fails the whole entry.
base::Result<cursorInfo> readCursorInfo(std::span<const uint8_t> entry,
                                        const options::BSONOptions* opts,
                                        const std::shared_ptr<const bson::Registry>& registry) {
  cursorInfo info;
  info.raw.assign(entry.begin(), entry.end());
  base::Error err =
      operation::WalkReply(entry, [&](std::string_view key, const bc::Value& v) -> base::Error {
        if (key == "ok") {
          info.Ok = truthy(v);
        } else if (key == "idx") {
          return operation::ReadInt32Field(key, v, info.Idx);
        } else if (key == "code") {
          // Read into a local first so that info.Code is set just when the field is present and
          // readable; "nModified" below works the same way.
          int32_t code = 0;
          if (base::Error e = operation::ReadInt32Field(key, v, code)) return e;
          info.Code = code;
        } else if (key == "errmsg") {
          std::string msg;
          if (base::Error e = operation::ReadStringField(key, v, msg)) return e;
          info.Errmsg = std::move(msg);
        } else if (key == "errInfo") {
          return operation::ReadDocumentField(key, v, info.ErrInfo);
        } else if (key == "n") {
          return operation::ReadInt32Field(key, v, info.N);
        } else if (key == "nModified") {
          int32_t n = 0;
          if (base::Error e = operation::ReadInt32Field(key, v, n)) return e;
          info.NModified = n;
        } else if (key == "upserted") {
          // The server wraps the identifier in a document: for {_id: 7} the holder ends up with 7.
          // Going through the decoder applies the client's BSON options and registry to its type.
          std::vector<uint8_t> doc;
          if (base::Error e = operation::ReadDocumentField(key, v, doc)) return e;
          upsertedHolder holder;
          if (base::Error e = getDecoder(doc, opts, registry)->Decode(reflect::Value::Of(holder))) {
            return e;
          }
          info.UpsertedID = std::move(holder.ID);
        }
        return nullptr;
      });
  if (err) return base::Unexpected(err);
  return info;
}

bool modelBatches::handle(handlerKind kind, const cursorInfo& entry) {
  // From a place in the batch to an index in the whole call: with offset_ at 1000, entry 3 belongs
  // to write 1003.
  const int64_t key = offset_ + entry.Idx;
  if (!entry.Ok) {
    WriteError we;
    we.index = entry.Idx;
    we.code = entry.Code.value_or(0);
    we.message = entry.Errmsg.value_or("");
    we.details = entry.ErrInfo;
    we.raw = entry.raw;
    writeErrors[key] = std::move(we);
    return false;
  }
  // An unacknowledged call records no per-operation results; the entry still counts as having
  // succeeded.
  if (!result->Acknowledged) return true;
  switch (kind) {
    case handlerKind::kInsert: {
      // Each map is created with its first entry, so an unset map tells the caller that no result
      // of that kind was received.
      if (!result->InsertResults) result->InsertResults.emplace();
      // Looked up with find so that a missing identifier gives an empty value without adding an
      // entry to newIDMap_.
      auto id = newIDMap_.find(key);
      (*result->InsertResults)[key] = {id != newIDMap_.end() ? id->second : bson::Value()};
      break;
    }
    case handlerKind::kUpdate:
      // Replacements land here as well. A missing "nModified" becomes 0, and UpsertedID stays
      // empty when nothing was upserted.
      if (!result->UpdateResults) result->UpdateResults.emplace();
      (*result->UpdateResults)[key] = {entry.N, entry.NModified.value_or(0), entry.UpsertedID};
      break;
    case handlerKind::kDelete:
      if (!result->DeleteResults) result->DeleteResults.emplace();
      (*result->DeleteResults)[key] = {entry.N};
      break;
  }
  return true;
}

// Takes one reply in steps: its write concern error, the top-level fields, the counts, then the
// cursor with the per-operation entries. A returned error ends the call; failures of single
// operations in an unordered call are just recorded, and clientBulkWrite turns them into an
// exception at the end.
base::Error modelBatches::processResponse(const base::Context& ctx, std::span<const uint8_t> reply,
                                          const driver::ResponseInfo& info) {
  // Concerns this reply alone, while writeConcernErrors collects over the call.
  bool reply_wce = false;
  if (const auto* wce = base::As<driver::WriteCommandError>(info.Error)) {
    if (wce->write_concern_error) {
      writeConcernErrors.push_back(publicWriteConcernError(*wce->write_concern_error));
      reply_wce = true;
    }
  }
  // There is nothing to read, as after an unacknowledged write. The write concern error is taken
  // before this test, so it is kept even when no reply body came with it.
  if (reply.empty()) return nullptr;

  // A reply without an "ok" field is taken as failed.
  bool ok = false;
  int64_t n_errors = 0, n_inserted = 0, n_matched = 0, n_modified = 0, n_upserted = 0;
  int64_t n_deleted = 0;
  int32_t code = 0;
  std::string errmsg;
  base::Error err =
      operation::WalkReply(reply, [&](std::string_view key, const bc::Value& v) -> base::Error {
        if (key == "ok") ok = truthy(v);
        if (key == "nErrors") return operation::ReadInt64Field(key, v, n_errors);
        if (key == "nInserted") return operation::ReadInt64Field(key, v, n_inserted);
        if (key == "nMatched") return operation::ReadInt64Field(key, v, n_matched);
        if (key == "nModified") return operation::ReadInt64Field(key, v, n_modified);
        if (key == "nUpserted") return operation::ReadInt64Field(key, v, n_upserted);
        if (key == "nDeleted") return operation::ReadInt64Field(key, v, n_deleted);
        if (key == "code") return operation::ReadInt32Field(key, v, code);
        if (key == "errmsg") return operation::ReadStringField(key, v, errmsg);
        return nullptr;
      });
  if (err) return err;
  // The command as a whole failed. This returns before the counts are added, so partial_result
  // reflects the replies before this one.
  if (!ok) {
    auto e = std::make_shared<ClientBulkWriteException>();
    WriteError top;
    top.code = code;
    top.message = errmsg;
    top.raw.assign(reply.begin(), reply.end());
    e->write_error = std::move(top);
    e->write_concern_errors = writeConcernErrors;
    e->write_errors = writeErrors;
    e->partial_result = result;
    return base::Error(std::move(e));
  }
  // The totals come from the reply's summary fields, not from the cursor, so they grow even when
  // the server lists errors only. Two replies with nInserted 1000 and 250 give an InsertedCount of
  // 1250.
  if (result->Acknowledged) {
    result->InsertedCount += n_inserted;
    result->MatchedCount += n_matched;
    result->ModifiedCount += n_modified;
    result->UpsertedCount += n_upserted;
    result->DeletedCount += n_deleted;
  }

  auto cursor_doc = driver::ExtractCursorDocument(reply);
  if (!cursor_doc) return cursor_doc.error();
  auto resp = driver::NewCursorResponse(*cursor_doc, info);
  if (!resp) return resp.error();
  driver::CursorOptions co;
  co.CommandMonitor = client->monitor();
  co.Crypt = client->crypt();
  co.ServerAPI = client->serverAPI();
  auto bc_cursor = driver::NewBatchCursor(std::move(*resp), session, client->clock(), co);
  std::optional<base::Duration> timeout;
  // A client timeout of zero or less is passed on as no timeout at all.
  if (client->timeout() && *client->timeout() > base::Duration(0)) timeout = client->timeout();
  auto cur = newCursorWithSession(std::move(bc_cursor), nullptr, timeout, bsonOpts, registry);
  if (!cur) return cur.error();
  // Closes the cursor on every way out below, including the early returns. The result of Close is
  // dropped so that it cannot replace the error being returned. Being declared after cur, the
  // guard runs while the cursor still exists.
  struct CloseCursor {
    const base::Context& ctx;
    Cursor& cursor;
    ~CloseCursor() { (void)cursor.Close(ctx); }
  } close_cursor{ctx, **cur};

  bool all_ok = true;
  // Reads to the end even after a failed entry, so that every error the reply lists is recorded
  // before the decision below.
  while ((*cur)->Next(ctx)) {
    auto entry = readCursorInfo((*cur)->Current, bsonOpts.get(), registry);
    if (!entry) return entry.error();
    // An index outside the batch has no handler, so the entry is skipped instead of reading past
    // the end of cursorHandlers_.
    if (entry->Idx < 0 || static_cast<size_t>(entry->Idx) >= cursorHandlers_.size()) continue;
    if (!handle(cursorHandlers_[entry->Idx], *entry)) all_ok = false;
  }
  // Next returns false both at the end and on a failure; Err tells the two apart, so that a broken
  // read is not taken for a complete reply.
  if (base::Error cerr = (*cur)->Err()) return cerr;
  // For an ordered call this error keeps later batches from being sent. n_errors is tested as well
  // as the entries, so errors that appear in the summary alone also stop the call.
  if (ordered && (reply_wce || !all_ok || n_errors > 0)) {
    auto e = std::make_shared<ClientBulkWriteException>();
    e->write_concern_errors = writeConcernErrors;
    e->write_errors = writeErrors;
    e->partial_result = result;
    return base::Error(std::move(e));
  }
  return nullptr;
}

// The body's own fields, in this order: bulkWrite, errorsOnly, bypassDocumentValidation (from
// wire version 4), comment, ordered, let, rawData (from wire version 27), then the internal
// extra fields as they are.
struct commandBody {
  // The reverse of the caller's VerboseResults: true asks the server to list failed operations
  // only.
  bool errorsOnly = true;
  std::optional<bool> bypassDocumentValidation;
  std::optional<bson::RawValue> comment;
  bool ordered = true;
  std::optional<std::vector<uint8_t>> let;
  std::optional<bool> rawData;
  std::vector<uint8_t> additionalCmd;  // an encoded document; empty: none

  // Appends bare fields to a command document that is already open. It changes nothing in the
  // body, so it can run again for another batch, and it checks the wire version of the server
  // actually selected.
  base::Error append(std::vector<uint8_t>& dst, const description::SelectedServer& desc) const {
    bc::AppendInt32Element(dst, "bulkWrite", 1);
    bc::AppendBooleanElement(dst, "errorsOnly", errorsOnly);
    // Left out without an error when the selected server does not support the field; rawData below
    // is treated in the same way.
    if (bypassDocumentValidation && operation::IncludesWireVersion(desc.WireVersion, 4)) {
      bc::AppendBooleanElement(dst, "bypassDocumentValidation", *bypassDocumentValidation);
    }
    if (comment) bc::AppendValueElement(dst, "comment", comment->Core());
    bc::AppendBooleanElement(dst, "ordered", ordered);
    if (let) bc::AppendDocumentElement(dst, "let", *let);
    if (rawData && operation::IncludesWireVersion(desc.WireVersion, 27)) {
      bc::AppendBooleanElement(dst, "rawData", *rawData);
    }
    // An empty BSON document is 5 bytes, a 4-byte length and a closing zero, so anything longer
    // has at least one field.
    if (additionalCmd.size() > 5) {
      // Copies the fields without the length in front and the zero behind, as they join a document
      // that has its own. {a: 1} with a 32-bit value is 12 bytes, of which 7 are copied.
      dst.insert(dst.end(), additionalCmd.begin() + 4, additionalCmd.end() - 1);
    }
    return nullptr;
  }
};

// Text of an identifier for the result's printed form. Common types are written directly, a string
// without quotes; the rest go through extended JSON.
std::string valueText(const bson::Value& v) {
  if (v.IsEmpty()) return "<nil>";
  if (const auto* oid = v.As<bson::ObjectID>()) return "ObjectID(\"" + oid->Hex() + "\")";
  if (const auto* s = v.As<std::string>()) return *s;
  if (const auto* i = v.As<int32_t>()) return std::to_string(*i);
  if (const auto* i = v.As<int64_t>()) return std::to_string(*i);
  // The value is wrapped in a document because extended JSON is produced for a document, not for a
  // lone value.
  auto text = bson::MarshalExtJSON(bson::D{{"v", v}}, false, false);
  if (!text || text->size() < 7) return "?";
  // Drops the 5 characters in front of the value and the closing brace: {"v":true} has 10
  // characters, and the 4 from position 5 are "true".
  return text->substr(5, text->size() - 6);  // {"v":<value>}
}

// Prints a result map as key:{entry} pairs separated by spaces; a delete result with count 1 at
// index 2 gives map[2:{1}]. An unset map and an empty one both give map[].
template <class M, class F>
std::string mapText(const std::optional<M>& m, F entry) {
  std::vector<std::string> parts;
  if (m) {
    for (const auto& [k, v] : *m) parts.push_back(fmt::format("{}:{{{}}}", k, entry(v)));
  }
  return fmt::format("map[{}]", fmt::join(parts, " "));
}

}  // namespace

// The deleted count stands before the upserted one. An acknowledged result with two inserts and no
// verbose results prints as {2 0 0 0 0 map[] map[] map[] true false}.
std::string clientBulkWriteResultText(const ClientBulkWriteResult& r) {
  return fmt::format(
      "{{{} {} {} {} {} {} {} {} {} {}}}", r.InsertedCount, r.MatchedCount, r.ModifiedCount,
      r.DeletedCount, r.UpsertedCount,
      mapText(r.InsertResults,
              [](const ClientBulkWriteInsertResult& x) { return valueText(x.InsertedID); }),
      mapText(r.UpdateResults,
              [](const ClientBulkWriteUpdateResult& x) {
                return fmt::format("{} {} {}", x.MatchedCount, x.ModifiedCount,
                                   valueText(x.UpsertedID));
              }),
      mapText(r.DeleteResults,
              [](const ClientBulkWriteDeleteResult& x) { return std::to_string(x.DeletedCount); }),
      r.Acknowledged, r.HasVerboseResults);
}

// Checks the call, encodes what stays the same for all batches, runs one operation over them and
// builds the outcome. Refusals made before the result object exists return a null result; errors
// after that point return the result along with the error.
ClientBulkWriteOutcome clientBulkWrite(const std::shared_ptr<Client>& client,
                                       const base::Context& ctx,
                                       const std::vector<ClientBulkWrite>& writes,
                                       const ClientBulkWriteBuilders& opts) {
  const Client& c = *client;
  const auto refuse = [](base::Error err) { return ClientBulkWriteOutcome{nullptr, err}; };
  if (c.options() && c.options()->AutoEncryptionOptions) {
    return refuse(base::New("bulkWrite does not currently support automatic encryption"));
  }
  if (writes.empty()) return refuse(base::Errorf("invalid writes: %w", ErrEmptySlice));
  // A dot in the database name would make the joined namespace ambiguous: "a.b" with "c" and "a"
  // with "b.c" both give "a.b.c".
  for (size_t i = 0; i < writes.size(); ++i) {
    if (writes[i].Database.find('.') != std::string::npos) {
      return refuse(
          base::Errorf("invalid database name %q in write %d: database names cannot contain '.'",
                       writes[i].Database, static_cast<int64_t>(i)));
    }
  }
  auto folded = options::NewOptions<options::ClientBulkWriteOptions>(
      std::span<const options::Lister<options::ClientBulkWriteOptions>* const>(opts));
  if (!folded) return refuse(folded.error());

  std::shared_ptr<session::Client> sess;
  std::shared_ptr<session::Client> implicit;
  // A session carried by the context comes first. Otherwise an implicit one is taken for this
  // call, provided the client has a session pool; without a pool sess stays null.
  if (std::shared_ptr<Session> s = SessionFromContext(ctx)) {
    sess = s->clientSession();
  } else if (c.sessionPool() != nullptr) {
    implicit = session::NewImplicitClientSession(c.sessionPool(), c.id());
    sess = implicit;
  }
  // Ends the implicit session on every return. It refers to implicit rather than sess, so a
  // caller's session is left alone and resetting sess below does not lose track of the implicit
  // one.
  struct EndImplicit {
    std::shared_ptr<session::Client>& s;
    ~EndImplicit() { closeImplicitSession(s); }
  } end_implicit{implicit};
  if (sess && sess->ClientID != c.id()) return refuse(ErrWrongClient);

  const bool in_txn = sess && sess->TransactionRunning();
  std::shared_ptr<const writeconcern::WriteConcern> wc = folded->WriteConcern;
  if (wc && in_txn) {
    return refuse(base::New("cannot set write concern after starting a transaction"));
  }
  // The client's write concern fills in when the call gives none, except in a running transaction,
  // where it stays unset.
  if (!wc && !in_txn) wc = c.writeConcern();
  const bool acknowledged = writeconcern::Acknowledged(wc);
  const bool ordered = folded->Ordered.value_or(true);
  // Ordered is the default, so an unacknowledged call must turn it off explicitly. Without replies
  // there is no way to stop after the first failure.
  if (!acknowledged) {
    if (ordered) {
      return refuse(base::New("cannot request unacknowledged write concern and ordered writes"));
    }
    // Unacknowledged writes go out without a session. This has to happen before the selector and
    // the operation are given sess below.
    sess.reset();
  }

  // The adaptive retry budget is 0 when the client has retryable writes turned off.
  const uint32_t budget = c.retryWrites() ? c.adaptiveRetries() : 0;
  SelectorPtr selector = makePinnedSelector(sess, writeSelectorFor(c.localThreshold()));

  auto batches = std::make_shared<modelBatches>();
  batches->pairs.reserve(writes.size());
  for (const ClientBulkWrite& w : writes) {
    batches->pairs.push_back({w.Database + "." + w.Collection, w.Model});
  }
  commandBody body;
  // Internal options are taken only when they hold the expected type, here a bool and below a
  // bson::D; another type is ignored, not reported.
  if (const options::AnyValue* raw = folded->Internal.Get("rawData")) {
    if (const bool* b = raw->As<bool>()) body.rawData = *b;
  }
  const auto& bson_opts = c.options()->BSONOptions;
  const auto& registry = c.options()->Registry;
  const options::AnyValue* extra = folded->Internal.Get("addCommandFields");
  const bson::D* extra_fields = extra != nullptr ? extra->As<bson::D>() : nullptr;
  const bool verbose = folded->VerboseResults.value_or(false);
  body.errorsOnly = !verbose;
  // Verbose results are read from the replies, and an unacknowledged write has none to read.
  if (verbose && !acknowledged) {
    return refuse(base::New("cannot request unacknowledged write concern and verbose results"));
  }

  // From here on failures go through outcome, which hands back this result together with the
  // error.
  auto result = std::make_shared<ClientBulkWriteResult>();
  result->Acknowledged = acknowledged;
  result->HasVerboseResults = !body.errorsOnly;
  const auto outcome = [&](base::Error err) {
    return ClientBulkWriteOutcome{result, wrapErrors(err)};
  };

  // buildOperation picks a branch by dynamic_cast, which matches nothing for a null model and
  // would leave an empty operation document, so missing models are caught before anything is sent.
  for (size_t i = 0; i < writes.size(); ++i) {
    if (!writes[i].Model) {
      return outcome(base::Errorf("error from model at index %d: %w", static_cast<int64_t>(i),
                                  ErrNilDocument));
    }
  }
  body.ordered = ordered;
  body.bypassDocumentValidation = folded->BypassDocumentValidation;
  if (extra_fields != nullptr && !extra_fields->empty()) {
    auto encoded = marshal(*extra_fields, bson_opts.get(), registry);
    if (!encoded) return outcome(encoded.error());
    body.additionalCmd = std::move(*encoded);
  }
  // A comment may be any BSON value and goes through marshalValue; "let" below must be a document
  // and goes through marshal.
  if (!folded->Comment.IsEmpty()) {
    reflect::Value v = anyValueRef(folded->Comment);
    if (!v.IsValid()) return outcome(unsupportedValue("comment", folded->Comment));
    auto raw = marshalValue(v, bson_opts.get(), registry);
    if (!raw) return outcome(raw.error());
    body.comment = std::move(*raw);
  }
  if (!folded->Let.IsEmpty()) {
    reflect::Value v = anyValueRef(folded->Let);
    if (!v.IsValid()) return outcome(unsupportedValue("let", folded->Let));
    auto doc = marshal(v, bson_opts.get(), registry);
    if (!doc) return outcome(doc.error());
    body.let = std::move(*doc);
  }

  batches->ordered = ordered;
  batches->acknowledged = acknowledged;
  batches->retryWrites = c.retryWrites();
  batches->session = sess;
  batches->client = client;
  batches->bsonOpts = bson_opts;
  batches->registry = registry;
  batches->result = result;

  driver::Operation op;
  // The body is captured by value and encoded afresh on every call, since the selected server
  // decides which optional fields it gets.
  op.CommandFn = [body](std::vector<uint8_t>& dst, const description::SelectedServer& desc) {
    return body.append(dst, desc);
  };
  // A plain pointer is enough: both batches and op.Batches keep the object alive for as long as op
  // can call this.
  op.ProcessResponseFn = [b = batches.get()](const base::Context& rctx,
                                             std::span<const uint8_t> reply,
                                             const driver::ResponseInfo& info) {
    return b->processResponse(rctx, reply, info);
  };
  // The command is addressed to the admin database; the real targets travel in "nsInfo".
  op.Database = "admin";
  op.Name = "bulkWrite";
  op.Type = driver::Type::Write;
  op.Client = sess;
  op.Clock = c.clock();
  op.Deployment = c.deployment();
  op.CommandMonitor = c.monitor();
  op.Crypt = c.crypt();
  op.ServerAPI = c.serverAPI();
  op.Timeout = c.timeout();
  op.Logger = c.logger();
  op.Authenticator = c.authenticator();
  op.Selector = std::move(selector);
  op.WriteConcern = wc;
  op.MaxAdaptiveRetries = budget;
  op.EnableOverloadRetargeting = c.enableOverloadRetargeting();
  op.Batches = batches;
  op.RetryMode = batches->retryMode;
  // Points into batches, so every appendBatch changes the mode the engine sees; the line above
  // gives just the starting value.
  op.RetryModeRef = &batches->retryMode;
  op.SendAfterClusterTime = true;

  // Sends all the batches. By the time it returns, the callbacks have filled the result,
  // writeErrors and writeConcernErrors.
  base::Error err = op.Execute(ctx);

  // The outcome: a command error becomes the exception's top-level error; write errors and
  // write concern errors gathered over the call join it.
  std::shared_ptr<ClientBulkWriteException> exc;
  if (const auto* cbe = base::As<ClientBulkWriteException>(err)) {
    // Copied because the error gives const access, while the lists and partial_result are still to
    // be set below.
    exc = std::make_shared<ClientBulkWriteException>(*cbe);
  } else if (const auto* ce = base::As<CommandError>(err)) {
    exc = std::make_shared<ClientBulkWriteException>();
    WriteError top;
    top.code = ce->code;
    top.message = ce->message;
    top.raw = ce->raw;
    exc->write_error = std::move(top);
  }
  // An unordered call with failed operations can come back from Execute without an error, so the
  // exception may first be made here. The lists gathered over the whole call replace any earlier
  // copies.
  if (!batches->writeConcernErrors.empty() || !batches->writeErrors.empty()) {
    if (!exc) exc = std::make_shared<ClientBulkWriteException>();
    exc->write_concern_errors = batches->writeConcernErrors;
    exc->write_errors = batches->writeErrors;
  }
  // No bulk write failure was recorded: err is either null, which means success, or another kind
  // of error, which outcome wraps.
  if (!exc) return outcome(err);
  // An ordered call stops at its first failure, so an error at index 0 means that nothing before
  // it was applied. An unordered call of 3 writes still has a partial result with 2 write errors,
  // but none with 3.
  const bool some_applied =
      ordered ? batches->writeErrors.count(0) == 0 : batches->writeErrors.size() < writes.size();
  exc->partial_result = some_applied ? result : nullptr;
  return {result, base::Error(std::move(exc))};
}

}  // namespace quarro
