#include "testcluster/commands/change_stream.h"

#include <chrono>
#include <deque>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "testcluster/commands/command_env.h"
#include "testcluster/core/errors.h"
#include "testcluster/query/compare.h"
#include "testcluster/query/pipeline.h"

namespace testcluster {
namespace {

constexpr size_t kTokenBytes = 17;
constexpr int64_t kDefaultAwaitMs = 1000;

uint64_t TsBits(const Value& ts) { return static_cast<uint64_t>(ts.num); }

Value TsFromBits(uint64_t bits) {
  return Value::Timestamp(static_cast<uint32_t>(bits >> 32), static_cast<uint32_t>(bits));
}

base::Error BadToken(std::string_view why) {
  return CmdError(40647, fmt::format("Bad resume token: {}", why));
}

// Where a stream looks: one collection, one database, or every database but the internal ones.
struct Scope {
  std::string db;
  std::string coll;  // empty for a database or the deployment
  bool cluster = false;
};

bool Internal(std::string_view db) { return db == "admin" || db == "config" || db == "local"; }

bool InScope(const Scope& scope, const Change& c) {
  if (scope.cluster) return !Internal(c.db());
  if (c.db() != scope.db) return false;
  if (scope.coll.empty()) return true;
  return c.coll() == scope.coll && c.kind != ChangeKind::kDropDatabase;
}

// True when the change ends the stream: its collection dropped or renamed away, or (for a
// database stream) its database dropped. Deployment streams are never invalidated.
bool Invalidates(const Scope& scope, const Change& c) {
  if (scope.cluster || !InScope(scope, c)) return false;
  if (!scope.coll.empty()) return c.kind == ChangeKind::kDrop || c.kind == ChangeKind::kRename;
  return c.kind == ChangeKind::kDropDatabase;
}

struct Options {
  bool update_lookup = false;
};

Document Namespace(std::string_view db, std::string_view coll) {
  Document ns;
  ns.Append("db", Value::String(db));
  if (!coll.empty()) ns.Append("coll", Value::String(coll));
  return ns;
}

// The top-level fields that changed: new or different values, and the removed names.
Document UpdateDescription(const Document& before, const Document& after) {
  Document updated;
  std::vector<Value> removed;
  for (const Field& f : after.fields()) {
    const Value* old = before.Get(f.key);
    if (old == nullptr || old->type != f.value.type || !ValuesEqual(*old, f.value)) {
      updated.Append(f.key, f.value);
    }
  }
  for (const Field& f : before.fields()) {
    if (after.Get(f.key) == nullptr) removed.push_back(Value::String(f.key));
  }
  Document d;
  d.Append("updatedFields", Value::Doc(std::move(updated)))
      .Append("removedFields", Value::Array(std::move(removed)))
      .Append("truncatedArrays", Value::Array({}));
  return d;
}

class ChangeStreamCursor final : public CursorSource {
 public:
  ChangeStreamCursor(ServerState& state, Scope scope, Options options, std::vector<Value> stages,
                     uint64_t pos, bool invalidate_next)
      : state_(state),
        scope_(std::move(scope)),
        options_(options),
        stages_(std::move(stages)),
        pos_(pos),
        pos_ts_(TsFromBits(0)),
        invalidate_next_(invalidate_next) {}

  bool awaits() const override { return true; }

  // Where the change at the starting point happened (a resume after an invalidating change).
  void SetStartingChange(const Change& c) {
    pos_ts_ = c.ts();
    pos_wall_ = c.wall_ms;
  }

  base::Result<Batch> Next(int64_t batch_size, int64_t await_ms) override {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(await_ms);
    for (;;) {
      base::Result<Batch> batch = Scan(batch_size);
      if (!batch || !batch->documents.empty() || batch->ended) return batch;
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline || state_.shutting_down()) return batch;
      // Wake now and then to notice a shutdown.
      auto until = std::min(deadline, now + std::chrono::milliseconds(100));
      state_.store.changes().WaitForChanges(pos_, until);
    }
  }

  // The first batch: batchSize 0 asks for none, only the stream's starting point.
  base::Result<Batch> First(int64_t batch_size) {
    if (batch_size != 0) return Scan(batch_size);
    Batch batch;
    batch.post_batch_resume_token =
        EncodeResumeToken({state_.clock.Now(), pos_, TokenKind::kHighWater});
    return batch;
  }

 private:
  base::Result<Batch> Scan(int64_t batch_size) {
    ChangeLog& log = state_.store.changes();
    if (pos_ < log.DroppedSeq()) {
      return base::Unexpected(
          CmdError(kChangeStreamHistoryLost,
                   "Resume of change stream was not possible, as the resume point may no longer "
                   "be in the oplog."));
    }
    Batch batch;
    size_t bytes = 0;
    auto full = [&] {
      return (batch_size > 0 && static_cast<int64_t>(batch.documents.size()) >= batch_size) ||
             bytes >= kMaxBatchBytes;
    };
    for (;;) {
      if (invalidate_next_) {
        if (full()) return Cut(std::move(batch));
        Document ev;
        Document token = EncodeResumeToken({pos_ts_, pos_, TokenKind::kInvalidate});
        batch.post_batch_resume_token = token;
        ev.Append("_id", Value::Doc(std::move(token)))
            .Append("operationType", Value::String("invalidate"))
            .Append("clusterTime", pos_ts_)
            .Append("wallTime", Value::DateTime(pos_wall_));
        if (base::Error err = Add(std::move(ev), &batch, &bytes)) return base::Unexpected(err);
        batch.ended = true;
        return batch;
      }
      std::vector<Change> changes = log.ChangesSince(pos_, 64);
      if (changes.empty()) break;
      if (changes.front().seq != pos_ + 1) {  // the history moved on while the stream slept
        return base::Unexpected(
            CmdError(kChangeStreamHistoryLost,
                     "Resume of change stream was not possible, as the resume point may no "
                     "longer be in the oplog."));
      }
      for (const Change& c : changes) {
        if (full()) return Cut(std::move(batch));
        pos_ = c.seq;
        pos_ts_ = c.ts();
        pos_wall_ = c.wall_ms;
        if (!InScope(scope_, c)) continue;
        std::optional<Document> ev = EventOf(c);
        if (ev) {
          base::Result<std::vector<Document>> out = Filter(std::move(*ev));
          if (!out) return base::Unexpected(out.error());
          for (Document& d : *out) {
            if (base::Error err = Add(std::move(d), &batch, &bytes)) return base::Unexpected(err);
          }
        }
        if (Invalidates(scope_, c)) {
          invalidate_next_ = true;
          break;
        }
      }
    }
    // Read to the end: the batch ends at the present.
    Value now = state_.clock.Now();
    if (TsBits(now) < TsBits(pos_ts_)) now = pos_ts_;
    batch.post_batch_resume_token = EncodeResumeToken({now, pos_, TokenKind::kHighWater});
    return batch;
  }

  // A batch cut short by its size: it ends at the last change read.
  Batch Cut(Batch batch) {
    batch.post_batch_resume_token = EncodeResumeToken({pos_ts_, pos_, TokenKind::kEvent});
    return batch;
  }

  base::Error Add(Document ev, Batch* batch, size_t* bytes) {
    DocPtr stored = StoredDocument::FromTree(std::move(ev));
    size_t n = stored->size();
    if (n > kMaxBatchBytes) {
      return CmdError(10334, fmt::format("BSONObj size: {} (0x{:X}) is invalid. Size must be "
                                         "between 0 and 16793600(16MB)",
                                         n, n));
    }
    *bytes += n;
    batch->documents.push_back(std::move(stored));
    return nullptr;
  }

  // The caller's stages over one event; the resume token must come through unchanged.
  base::Result<std::vector<Document>> Filter(Document ev) {
    if (stages_.empty()) return std::vector<Document>{std::move(ev)};
    Value id = *ev.Get("_id");
    std::vector<const Value*> stages;
    for (const Value& s : stages_) stages.push_back(&s);
    std::vector<Document> in;
    in.push_back(std::move(ev));
    base::Result<std::vector<Document>> out = RunStages(std::move(in), stages);
    if (!out) return out;
    for (const Document& d : *out) {
      const Value* kept = d.Get("_id");
      if (kept == nullptr || kept->type != Type::kDocument || !ValuesEqual(*kept, id)) {
        return base::Unexpected(
            CmdError(kChangeStreamFatalError,
                     "Encountered an event whose _id field, which contains the resume token, was "
                     "modified by the pipeline. Modifying the _id field of an event makes it "
                     "impossible to resume the stream from that point. Only transformations that "
                     "retain the unmodified _id field are allowed."));
      }
    }
    return out;
  }

  std::optional<Document> CurrentDocument(const Change& c) {
    base::MutexLock lock(state_.store.mu);
    Collection* coll = state_.store.GetCollection(c.db(), c.coll());
    if (coll == nullptr) return std::nullopt;
    std::optional<int64_t> rid = coll->FindById(c.id());
    if (!rid) return std::nullopt;
    return coll->ParseRecord(*rid);
  }

  std::optional<Document> EventOf(const Change& c) {
    Document ev;
    ev.Append("_id", Value::Doc(EncodeResumeToken({c.ts(), c.seq, TokenKind::kEvent})));
    auto head = [&](std::string_view type) {
      ev.Append("operationType", Value::String(type))
          .Append("clusterTime", c.ts())
          .Append("wallTime", Value::DateTime(c.wall_ms));
    };
    switch (c.kind) {
      case ChangeKind::kDrop:
        head("drop");
        ev.Append("ns", Value::Doc(Namespace(c.db(), c.coll())));
        return ev;
      case ChangeKind::kRename:
        head("rename");
        ev.Append("ns", Value::Doc(Namespace(c.db(), c.coll())))
            .Append("to", Value::Doc(Namespace(c.to_db(), c.to_coll())));
        return ev;
      case ChangeKind::kDropDatabase:
        head("dropDatabase");
        ev.Append("ns", Value::Doc(Namespace(c.db(), "")));
        return ev;
      case ChangeKind::kWrite:
      case ChangeKind::kReplace:
        break;
    }
    if (c.coll().starts_with("system.")) return std::nullopt;
    Document key;
    key.Append("_id", c.id());
    if (!c.before) {
      head("insert");
      ev.Append("fullDocument", Value::Doc(c.after->tree()));
    } else if (!c.after) {
      head("delete");
    } else if (c.kind == ChangeKind::kReplace) {
      head("replace");
      ev.Append("fullDocument", Value::Doc(c.after->tree()));
    } else {
      head("update");
      if (options_.update_lookup) {
        std::optional<Document> now = CurrentDocument(c);
        ev.Append("fullDocument", now ? Value::Doc(std::move(*now)) : Value::Null());
      }
    }
    ev.Append("ns", Value::Doc(Namespace(c.db(), c.coll()))).Append("documentKey", Value::Doc(key));
    if (c.before && c.after && c.kind == ChangeKind::kWrite) {
      ev.Append("updateDescription",
                Value::Doc(UpdateDescription(c.before->tree(), c.after->tree())));
    }
    return ev;
  }

  ServerState& state_;  // owns the cursor manager holding this source
  const Scope scope_;
  const Options options_;
  const std::vector<Value> stages_;
  uint64_t pos_;  // every change at or below it has been read
  Value pos_ts_;
  int64_t pos_wall_ = 0;
  bool invalidate_next_;
};

char HexDigit(unsigned v) { return "0123456789ABCDEF"[v & 0xF]; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

base::Error UnknownStageField(std::string_view key) {
  return CmdError(kUnknownField,
                  fmt::format("BSON field '$changeStream.{}' is an unknown field.", key));
}

base::Error WrongType(std::string_view key, const Value& v, std::string_view want) {
  return CmdError(
      kTypeMismatch,
      fmt::format("BSON field '$changeStream.{}' is the wrong type '{}', expected type '{}'", key,
                  TypeName(v.type), want));
}

// The fullDocument and fullDocumentBeforeChange modes: what this server serves, what it does
// not, and what no server knows.
base::Error CheckMode(std::string_view key, const Value& v,
                      std::initializer_list<std::string_view> served) {
  if (v.type != Type::kString) return WrongType(key, v, "string");
  for (std::string_view s : served) {
    if (v.str == s) return nullptr;
  }
  if (v.str == "whenAvailable" || v.str == "required") {
    return NotImplemented(fmt::format("$changeStream {} '{}'", key, v.str));
  }
  return CmdError(kBadValue, fmt::format("Enumeration value '{}' for field '$changeStream.{}' is "
                                         "not a valid value.",
                                         v.str, key));
}

}  // namespace

Document EncodeResumeToken(const ResumePoint& point) {
  uint8_t bytes[kTokenBytes];
  uint64_t ts = TsBits(point.ts);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(ts >> (56 - 8 * i));
  for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<uint8_t>(point.seq >> (56 - 8 * i));
  bytes[16] = static_cast<uint8_t>(point.kind);
  std::string hex;
  hex.reserve(2 * kTokenBytes);
  for (uint8_t b : bytes) {
    hex.push_back(HexDigit(b >> 4));
    hex.push_back(HexDigit(b));
  }
  Document token;
  token.Append("_data", Value::String(hex));
  return token;
}

base::Result<ResumePoint> DecodeResumeToken(const Value& token) {
  if (token.type != Type::kDocument) return base::Unexpected(BadToken("not a document"));
  const Value* data = token.doc.Get("_data");
  if (data == nullptr || data->type != Type::kString) {
    return base::Unexpected(BadToken("_data of missing or of wrong type"));
  }
  if (data->str.size() != 2 * kTokenBytes) return base::Unexpected(BadToken("malformed _data"));
  uint8_t bytes[kTokenBytes];
  for (size_t i = 0; i < kTokenBytes; ++i) {
    int hi = HexValue(data->str[2 * i]);
    int lo = HexValue(data->str[2 * i + 1]);
    if (hi < 0 || lo < 0) return base::Unexpected(BadToken("malformed _data"));
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (bytes[16] > static_cast<uint8_t>(TokenKind::kHighWater)) {
    return base::Unexpected(BadToken("malformed _data"));
  }
  ResumePoint p;
  uint64_t ts = 0;
  for (int i = 0; i < 8; ++i) ts = ts << 8 | bytes[i];
  for (int i = 0; i < 8; ++i) p.seq = p.seq << 8 | bytes[8 + i];
  p.ts = TsFromBits(ts);
  p.kind = static_cast<TokenKind>(bytes[16]);
  return p;
}

base::Result<Document> OpenChangeStream(CommandEnv& env, const std::string& coll,
                                        const std::vector<const Value*>& stages,
                                        int64_t batch_size) {
  if (env.store_override != nullptr) {
    return base::Unexpected(CmdError(
        kOperationNotSupportedInTransaction,
        "$changeStream cannot run within a multi-document transaction or a snapshot read"));
  }
  if (env.body.Get("collation") != nullptr) {
    return base::Unexpected(NotImplemented("collation on a change stream"));
  }
  const Value& spec = stages[0]->doc.fields()[0].value;
  if (spec.type != Type::kDocument) {
    return base::Unexpected(CmdError(kTypeMismatch, "$changeStream stage expects a document"));
  }
  Scope scope{env.request.db, coll, false};
  Options options;
  const Value* resume_after = nullptr;
  const Value* start_after = nullptr;
  const Value* start_at = nullptr;
  for (const Field& f : spec.doc.fields()) {
    const Value& v = f.value;
    if (f.key == "allChangesForCluster") {
      if (v.type != Type::kBoolean) return base::Unexpected(WrongType(f.key, v, "bool"));
      scope.cluster = v.num != 0;
    } else if (f.key == "fullDocument") {
      if (base::Error err = CheckMode(f.key, v, {"default", "updateLookup"}))
        return base::Unexpected(err);
      options.update_lookup = v.str == "updateLookup";
    } else if (f.key == "fullDocumentBeforeChange") {
      if (base::Error err = CheckMode(f.key, v, {"off", "default"})) return base::Unexpected(err);
    } else if (f.key == "showExpandedEvents") {
      if (v.type != Type::kBoolean) return base::Unexpected(WrongType(f.key, v, "bool"));
      if (v.num != 0) return base::Unexpected(NotImplemented("$changeStream showExpandedEvents"));
    } else if (f.key == "resumeAfter") {
      resume_after = &v;
    } else if (f.key == "startAfter") {
      start_after = &v;
    } else if (f.key == "startAtOperationTime") {
      if (v.type != Type::kTimestamp) return base::Unexpected(WrongType(f.key, v, "timestamp"));
      start_at = &v;
    } else {
      return base::Unexpected(UnknownStageField(f.key));
    }
  }
  if (scope.cluster && (env.request.db != "admin" || !coll.empty())) {
    return base::Unexpected(
        CmdError(kInvalidNamespace,
                 "A $changeStream with 'allChangesForCluster:true' may only be opened "
                 "on the 'admin' database, and with no collection name"));
  }
  if (!scope.cluster && Internal(env.request.db)) {
    return base::Unexpected(
        CmdError(kInvalidNamespace, fmt::format("$changeStream may not be opened on the internal "
                                                "{} database",
                                                env.request.db)));
  }
  if ((resume_after != nullptr) + (start_after != nullptr) + (start_at != nullptr) > 1) {
    return base::Unexpected(
        CmdError(40674, "Only one type of resume option is allowed, but multiple were found."));
  }
  std::vector<Value> rest;
  for (size_t i = 1; i < stages.size(); ++i) {
    std::string_view name = stages[i]->doc.fields()[0].key;
    if (name == "$changeStream") {
      return base::Unexpected(
          CmdError(40602, "$changeStream is only valid as the first stage in a pipeline."));
    }
    if (name != "$match" && name != "$project" && name != "$addFields" && name != "$set" &&
        name != "$unset") {
      return base::Unexpected(NotImplemented(fmt::format("{} in a $changeStream pipeline", name)));
    }
    rest.push_back(*stages[i]);
  }

  ChangeLog& log = env.state.store.changes();
  uint64_t pos = log.LastSeq();
  bool invalidate_next = false;
  std::optional<Change> starting;
  if (const Value* token = resume_after != nullptr ? resume_after : start_after) {
    base::Result<ResumePoint> p = DecodeResumeToken(*token);
    if (!p) return base::Unexpected(p.error());
    if (p->kind == TokenKind::kInvalidate && resume_after != nullptr) {
      return base::Unexpected(CmdError(
          kInvalidResumeToken,
          "Attempting to resume a change stream using 'resumeAfter' is not allowed from an "
          "invalidate notification."));
    }
    if (p->seq > log.LastSeq()) {
      return base::Unexpected(CmdError(kChangeStreamFatalError,
                                       "cannot resume stream; the resume token was not found."));
    }
    if (p->seq < log.DroppedSeq()) {
      return base::Unexpected(
          CmdError(kChangeStreamHistoryLost,
                   "Resume of change stream was not possible, as the resume point may no longer "
                   "be in the oplog."));
    }
    if (p->seq > 0 && p->kind != TokenKind::kHighWater) {
      std::vector<Change> at = log.ChangesSince(p->seq - 1, 1);
      if (at.empty() || at[0].ts_bits != TsBits(p->ts)) {
        return base::Unexpected(CmdError(kChangeStreamFatalError,
                                         "cannot resume stream; the resume token was not found."));
      }
      invalidate_next = p->kind == TokenKind::kEvent && Invalidates(scope, at[0]);
      starting = at[0];
    }
    pos = p->seq;
  } else if (start_at != nullptr) {
    std::optional<uint64_t> before = log.SeqBefore(*start_at);
    if (!before) {
      return base::Unexpected(
          CmdError(kChangeStreamHistoryLost,
                   "Resume of change stream was not possible, as the resume point may no longer "
                   "be in the oplog."));
    }
    pos = *before;
  }

  auto cursor = std::make_shared<ChangeStreamCursor>(env.state, scope, options, std::move(rest),
                                                     pos, invalidate_next);
  if (starting) cursor->SetStartingChange(*starting);
  base::Result<Batch> first = cursor->First(batch_size);
  if (!first) return base::Unexpected(first.error());
  std::string ns = coll.empty() ? fmt::format("{}.$cmd.aggregate", env.request.db)
                                : fmt::format("{}.{}", env.request.db, coll);
  Batch batch =
      env.state.cursors.OpenSource(OwnerOf(env), ns, std::move(cursor), std::move(*first));
  return CursorReply(ns, "firstBatch", std::move(batch));
}

}  // namespace testcluster
