#include "testcluster/commands/change_stream.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "testcluster/commands/command_env.h"
#include "testcluster/commands/commands_internal.h"
#include "testcluster/commands/event_bytes.h"
#include "testcluster/commands/stream_stages.h"
#include "testcluster/core/errors.h"
#include "testcluster/query/compare.h"
#include "testcluster/query/matcher.h"
#include "testcluster/query/path.h"
#include "testcluster/query/pipeline.h"
#include "testcluster/query/update.h"

namespace testcluster {
namespace {

// 0x82, the time's seconds and increment (4 bytes each), the sequence number (8), the kind (1);
// a fragment of a split event adds its number (4).
constexpr uint8_t kTokenType = 0x82;
constexpr size_t kTokenBytes = 18;
constexpr size_t kFragmentTokenBytes = kTokenBytes + 4;
constexpr size_t kShardBytes = 2;  // a shard's tokens add its number after the time
constexpr int64_t kDefaultAwaitMs = 1000;
// How long an awaiting getMore that has just seen changes arrive lets later ones join them
// before it reads (never past its await time).
constexpr auto kGatherTime = std::chrono::milliseconds(5);
constexpr int32_t kCappedPositionLost = 136;
constexpr int32_t kFragmentTooLarge = 7182500;
constexpr int32_t kSplitStageRefused = 7182803;
constexpr std::string_view kSplitStage = "$changeStreamSplitLargeEvent";

Value TsFromBits(uint64_t bits) {
  return Value::Timestamp(static_cast<uint32_t>(bits >> 32), static_cast<uint32_t>(bits));
}

char HexDigit(unsigned v) { return "0123456789ABCDEF"[v & 0xF]; }

// The longest token's _data: a fragment's token of a shard, two hex digits a byte.
constexpr size_t kMaxTokenHex = 2 * (kFragmentTokenBytes + kShardBytes);

// Writes a token's _data (see EncodeResumeToken) into out; its length.
size_t TokenHex(uint64_t ts, int32_t shard_number, uint64_t seq, TokenKind kind, uint32_t fragment,
                char (&out)[kMaxTokenHex]) {
  uint8_t bytes[kFragmentTokenBytes + kShardBytes];
  size_t shard = shard_number >= 0 ? kShardBytes : 0;
  size_t n = (fragment > 0 ? kFragmentTokenBytes : kTokenBytes) + shard;
  bytes[0] = kTokenType;
  for (int i = 0; i < 8; ++i) bytes[1 + i] = static_cast<uint8_t>(ts >> (56 - 8 * i));
  if (shard > 0) {
    bytes[9] = static_cast<uint8_t>(shard_number >> 8);
    bytes[10] = static_cast<uint8_t>(shard_number);
  }
  uint8_t* rest = bytes + 9 + shard;
  for (int i = 0; i < 8; ++i) rest[i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
  rest[8] = static_cast<uint8_t>(kind);
  for (int i = 0; i < 4; ++i) rest[9 + i] = static_cast<uint8_t>(fragment >> (24 - 8 * i));
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = HexDigit(bytes[i] >> 4);
    out[2 * i + 1] = HexDigit(bytes[i]);
  }
  return 2 * n;
}

base::Error BadToken(std::string_view why) {
  return CmdError(40647, fmt::format("Bad resume token: {}", why));
}

// Where a stream looks: one collection, one database, or every database but the internal ones.
struct StreamScope {
  std::string db;
  std::string coll;  // empty for a database or the deployment
  bool cluster = false;
};

bool Internal(std::string_view db) { return db == "admin" || db == "config" || db == "local"; }

bool InScope(const StreamScope& scope, const Change& c) {
  if (scope.cluster) return !Internal(c.db());
  if (c.db() != scope.db) return false;
  if (scope.coll.empty()) return true;
  return c.coll() == scope.coll && c.kind != ChangeKind::kDropDatabase;
}

// True when the change ends the stream: its collection dropped or renamed away, or (for a
// database stream) its database dropped. Deployment streams are never invalidated.
bool Invalidates(const StreamScope& scope, const Change& c) {
  if (scope.cluster || !InScope(scope, c)) return false;
  if (!scope.coll.empty()) return c.kind == ChangeKind::kDrop || c.kind == ChangeKind::kRename;
  return c.kind == ChangeKind::kDropDatabase;
}

struct Options {
  bool update_lookup = false;
  bool expanded = false;          // showExpandedEvents: the DDL events, nsType, descriptions
  bool system = false;            // showSystemEvents: the system.* collections too
  bool raw_update = false;        // showRawUpdateDescription: the diff instead of the fields
  bool lookup_same_uuid = false;  // matchCollectionUUIDForUpdateLookup
  bool collection_uuid = false;   // the server is 6.0 or newer: events carry collectionUUID
  bool split = false;             // the pipeline ends with $changeStreamSplitLargeEvent
  bool lost_as_capped = false;    // a lost place fails with 136, not 286
  size_t split_bytes = 0;         // the limit above which an event is split
};

base::Error HistoryLost(bool as_capped) {
  if (as_capped) {
    return CmdError(kCappedPositionLost,
                    "CollectionScan died due to position in capped collection being deleted.");
  }
  return CmdError(kChangeStreamHistoryLost,
                  "Resume of change stream was not possible, as the resume point may no longer "
                  "be in the oplog.");
}

Value Uuid(const std::string& bytes) {
  return Value::Binary(4, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

bool IsSystem(std::string_view coll) { return coll.starts_with("system."); }

// Exactly the same value: same types all the way down (1 and 1.0 differ), same field names, the
// same bits of a double (0.0 and -0.0 differ) and of a decimal (1.0 and 1.00 differ), so that
// whatever a diff leaves out is byte for byte what the document held.
bool SameValue(const Value& a, const Value& b) {
  if (a.type != b.type) return false;
  if (a.type == Type::kDouble) return std::memcmp(&a.dbl, &b.dbl, sizeof a.dbl) == 0;
  if (a.type == Type::kDecimal128) return a.str == b.str;
  if (a.type != Type::kDocument && a.type != Type::kArray) return ValuesEqual(a, b);
  const std::vector<Field>& x = a.doc.fields();
  const std::vector<Field>& y = b.doc.fields();
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i].key != y[i].key || !SameValue(x[i].value, y[i].value)) return false;
  }
  return true;
}

Document ArrayDiff(const Document& before, const Document& after);

// A sub-diff of two values at one place, or nullopt when the value must be written whole.
std::optional<Document> SubDiff(const Value& before, const Value& after) {
  if (before.type == Type::kDocument && after.type == Type::kDocument) {
    return UpdateDiff(before.doc, after.doc);
  }
  if (before.type == Type::kArray && after.type == Type::kArray) {
    return ArrayDiff(before.doc, after.doc);
  }
  return std::nullopt;
}

Document ArrayDiff(const Document& before, const Document& after) {
  const std::vector<Field>& b = before.fields();
  const std::vector<Field>& a = after.fields();
  Document diff;
  diff.Append("a", Value::Bool(true));
  if (a.size() < b.size()) diff.Append("l", Value::Int32(static_cast<int32_t>(a.size())));
  for (size_t i = 0; i < a.size(); ++i) {
    if (i < b.size() && SameValue(b[i].value, a[i].value)) continue;
    std::optional<Document> sub = i < b.size() ? SubDiff(b[i].value, a[i].value) : std::nullopt;
    if (sub) {
      diff.Append(fmt::format("s{}", i), Value::Doc(std::move(*sub)));
    } else {
      diff.Append(fmt::format("u{}", i), a[i].value);
    }
  }
  return diff;
}

Document NamespaceDoc(std::string_view db, std::string_view coll) {
  Document ns;
  ns.fields().reserve(2);
  ns.Append("db", Value::String(db));
  if (!coll.empty()) ns.Append("coll", Value::String(coll));
  return ns;
}

// What an update event's description shows of a diff (UpdateDiff): every field set in place or
// appended (u, i) and every array element set (u<index>) under its dotted path in
// updatedFields, the paths of removed fields (d) in removedFields, and each shortened array (l)
// as {field, newSize} in truncatedArrays; sub-diffs (s<name>) add their paths below their own.
class DiffDescriber {
 public:
  void Object(const Document& diff, const std::string& prefix) {
    for (const Field& f : diff.fields()) {
      if (f.value.type != Type::kDocument) continue;
      if (f.key == "d") {
        for (const Field& x : f.value.doc.fields())
          removed_.push_back(Value::String(prefix + x.key));
      } else if (f.key == "u" || f.key == "i") {
        for (const Field& x : f.value.doc.fields()) updated_.Append(prefix + x.key, x.value);
      } else if (f.key.size() > 1 && f.key[0] == 's') {
        Sub(f.value.doc, prefix + f.key.substr(1));
      }
    }
  }

  Document Take() {
    Document d;
    d.Append("updatedFields", Value::Doc(std::move(updated_)))
        .Append("removedFields", Value::Array(std::move(removed_)))
        .Append("truncatedArrays", Value::Array(std::move(truncated_)));
    return d;
  }

 private:
  void Sub(const Document& diff, const std::string& path) {
    const Value* a = diff.Get("a");
    if (a == nullptr || !Truthy(*a)) {
      Object(diff, path + ".");
      return;
    }
    for (const Field& f : diff.fields()) {
      if (f.key == "l") {
        Document t;
        t.Append("field", Value::String(path)).Append("newSize", f.value);
        truncated_.push_back(Value::Doc(std::move(t)));
      } else if (f.key.size() > 1 && f.key[0] == 'u') {
        updated_.Append(path + "." + f.key.substr(1), f.value);
      } else if (f.key.size() > 1 && f.key[0] == 's' && f.value.type == Type::kDocument) {
        Sub(f.value.doc, path + "." + f.key.substr(1));
      }
    }
  }

  Document updated_;
  std::vector<Value> removed_;
  std::vector<Value> truncated_;
};

Document UpdateDescription(const Document& diff) {
  DiffDescriber describer;
  describer.Object(diff, "");
  return describer.Take();
}

// The paths an operator update wrote, as a tree of their parts; a leaf was written whole.
struct WrittenPaths {
  bool leaf = false;
  std::map<std::string, WrittenPaths, std::less<>> children;

  void Add(std::string_view path) {
    WrittenPaths* node = this;
    while (!node->leaf) {
      size_t dot = path.find('.');
      node = &node->children[std::string(path.substr(0, dot))];
      if (dot == std::string_view::npos) {
        node->leaf = true;
        node->children.clear();
        return;
      }
      path.remove_prefix(dot + 1);
    }
  }
};

std::optional<Document> WrittenSubDiff(const Value& before, const Value& after,
                                       const WrittenPaths& node);

// The diff of a document that carries only what the written paths reach, as a server's own
// delta of an operator update does: a field written whole (u, or i when new, d when gone), and
// sub-diffs of the documents and arrays the paths go through.
Document WrittenDiff(const Document& before, const Document& after, const WrittenPaths& node) {
  Document deleted, updated, inserted, nested;
  for (const Field& f : after.fields()) {
    auto child = node.children.find(f.key);
    if (child == node.children.end()) continue;
    const Value* old = before.Get(f.key);
    if (old == nullptr) {
      inserted.Append(f.key, f.value);
      continue;
    }
    if (SameValue(*old, f.value)) continue;
    std::optional<Document> sub =
        child->second.leaf ? std::nullopt : WrittenSubDiff(*old, f.value, child->second);
    if (sub) {
      nested.Append("s" + f.key, Value::Doc(std::move(*sub)));
    } else {
      updated.Append(f.key, f.value);
    }
  }
  for (const auto& [name, child] : node.children) {
    if (after.Get(name) == nullptr && before.Get(name) != nullptr) {
      deleted.Append(name, Value::Bool(false));
    }
  }
  Document diff;
  if (!deleted.empty()) diff.Append("d", Value::Doc(std::move(deleted)));
  if (!updated.empty()) diff.Append("u", Value::Doc(std::move(updated)));
  if (!inserted.empty()) diff.Append("i", Value::Doc(std::move(inserted)));
  for (Field& f : nested.fields()) diff.Append(f.key, std::move(f.value));
  return diff;
}

// Null when the value is to be written whole. An array's sub-diff holds the elements the
// paths name (u<index>, s<index>), and its new length when it got shorter.
std::optional<Document> WrittenSubDiff(const Value& before, const Value& after,
                                       const WrittenPaths& node) {
  if (before.type == Type::kDocument && after.type == Type::kDocument) {
    return WrittenDiff(before.doc, after.doc, node);
  }
  if (before.type != Type::kArray || after.type != Type::kArray) return std::nullopt;
  const std::vector<Field>& b = before.doc.fields();
  const std::vector<Field>& a = after.doc.fields();
  std::vector<std::pair<size_t, const WrittenPaths*>> elements;
  for (const auto& [name, child] : node.children) {
    size_t index = 0;
    if (!ParseArrayIndex(name, &index)) return std::nullopt;
    elements.emplace_back(index, &child);
  }
  std::sort(elements.begin(), elements.end());
  Document diff;
  diff.Append("a", Value::Bool(true));
  if (a.size() < b.size()) diff.Append("l", Value::Int32(static_cast<int32_t>(a.size())));
  for (const auto& [i, child] : elements) {
    if (i >= a.size() || (i < b.size() && SameValue(b[i].value, a[i].value))) continue;
    std::optional<Document> sub = i < b.size() && !child->leaf
                                      ? WrittenSubDiff(b[i].value, a[i].value, *child)
                                      : std::nullopt;
    if (sub) {
      diff.Append(fmt::format("s{}", i), Value::Doc(std::move(*sub)));
    } else {
      diff.Append(fmt::format("u{}", i), a[i].value);
    }
  }
  return diff;
}

// The delta of an update event: from the paths its operators wrote where the change has them,
// checked to give the new version from the old one (else, and for pipeline updates, the diff of
// the two versions).
Document EventDiff(const Change& c) {
  Document before = c.before->tree();
  Document after = c.after->tree();
  if (c.written != nullptr) {
    WrittenPaths paths;
    for (const std::string& p : *c.written) paths.Add(p);
    Document diff = WrittenDiff(before, after, paths);
    Document raw;
    raw.Append("$v", Value::Int32(2)).Append("diff", Value::Doc(diff));
    base::Result<Document> replayed = ApplyDeltaUpdate(before, Value::Doc(std::move(raw)));
    if (replayed) {
      std::vector<uint8_t> bytes = EncodeDocument(*replayed);
      std::span<const uint8_t> want = c.after->bytes();
      if (std::equal(bytes.begin(), bytes.end(), want.begin(), want.end())) return diff;
    }
  }
  return UpdateDiff(before, after);
}

// True when some string of v, or field name of a document in it, passes `test`.
template <typename Test>
bool AnyName(const Value& v, const Test& test) {
  switch (v.type) {
    case Type::kString:
      return test(std::string_view(v.str));
    case Type::kDocument:
    case Type::kArray:
      for (const Field& f : v.doc.fields()) {
        if ((v.type == Type::kDocument && test(std::string_view(f.key))) ||
            AnyName(f.value, test)) {
          return true;
        }
      }
      return false;
    default:
      return false;
  }
}

// True when a string or field name of the stages could make one read an event's fullDocument:
// the name itself (a path, a $getField's literal name, a projection), the whole event ($$ROOT,
// $$CURRENT), or an operator that reads the current document without naming a path.
bool StagesMayReadFullDocument(const std::vector<Value>& stages) {
  auto reads = [](std::string_view s) {
    return s.find("fullDocument") != std::string_view::npos || s.starts_with("$$ROOT") ||
           s.starts_with("$$CURRENT") || s == "$getField" || s == "$setField" ||
           s == "$unsetField" || s == "$jsonSchema" || s == "$where" || s == "$text";
  };
  return std::any_of(stages.begin(), stages.end(),
                     [&](const Value& stage) { return AnyName(stage, reads); });
}

// True when the stages may name an event's _id (its resume token) as a field or a path: only
// stages that name none are sure to keep it, so that their outputs match their events by it.
bool StagesMayNameTheToken(const std::vector<Value>& stages) {
  auto names = [](std::string_view s) {
    if (s.starts_with("$")) s.remove_prefix(1);
    return s == "_id" || s.starts_with("_id.");
  };
  return std::any_of(stages.begin(), stages.end(),
                     [&](const Value& stage) { return AnyName(stage, names); });
}

// The caller's stages over one event; the resume token must come through unchanged.
// `probed`: the event passed the stages' probe (StreamStages::Run).
base::Result<std::vector<Document>> FilterEvent(const StreamStages& stages, Document ev,
                                                bool probed = false) {
  if (stages.empty()) return std::vector<Document>{std::move(ev)};
  Value id = *ev.Get("_id");
  std::vector<Document> in;
  in.push_back(std::move(ev));
  base::Result<std::vector<Document>> out = stages.Run(std::move(in), probed);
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

// Where an event stands in a router's merge, and (for a catalog event) what makes two shards'
// events of one operation the same: its namespace and a key of its kind and description.
struct EventMeta {
  uint64_t ts_bits = 0;
  uint64_t seq = 0;
  TokenKind kind = TokenKind::kEvent;
  uint32_t fragment = 0;
  std::string ddl_ns;  // empty for a document's event
  std::string ddl_key;
};

// A split event's fragment: its bytes, its token and its place.
struct Ready {
  DocPtr doc;
  Document token;
  EventMeta meta;
};

// The key of a catalog change that every shard it reached records alike.
void DdlKeyOf(const Change& c, EventMeta* meta) {
  if (c.is_document()) return;
  meta->ddl_ns = c.kind == ChangeKind::kDropDatabase ? c.db() : c.db() + "." + c.coll();
  meta->ddl_key = fmt::format("{}|{}", static_cast<int>(c.kind), meta->ddl_ns);
  if (c.to) meta->ddl_key += "|" + c.to_db() + "." + c.to_coll();
  if (c.after) {
    std::span<const uint8_t> b = c.after->bytes();
    meta->ddl_key += "|";
    meta->ddl_key.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
}

class ChangeStreamCursor final : public CursorSource {
 public:
  // Reads data's history (a shard's, when the stream is a router's); `owner` holds the cursor,
  // and its shutdown ends the waits.
  ChangeStreamCursor(ServerState& owner, std::shared_ptr<ClusterData> data, StreamScope scope,
                     Options options, std::vector<Value> stages, uint64_t pos, bool invalidate_next)
      : owner_(owner),
        data_(std::move(data)),
        store_(data_->store),
        shard_(data_->shard != nullptr ? data_->shard->index() : -1),
        scope_(std::move(scope)),
        options_(options),
        stages_(std::move(stages)),
        pos_(pos),
        pos_ts_(TsFromBits(0)),
        invalidate_next_(invalidate_next),
        direct_(stages_.empty() && !options_.split),
        stored_full_document_(!StagesMayReadFullDocument(stages_)),
        run_together_(!stages_.empty() && !StagesMayNameTheToken(stages_)),
        compiled_(stages_),
        probe_(ProbeOf(compiled_, options_)) {
    if (shard_ >= 0) frontier_ = store_.changes().NewestPoint().ts_bits;
  }

  // The stages' probe fields (StreamStages::ProbeFields), unless the stream looks documents up
  // for its update events and the match reads them: the document then is what it is when looked
  // up, and the probe and the whole event would look it up at different times.
  static const std::vector<std::string>* ProbeOf(const StreamStages& stages,
                                                 const Options& options) {
    const std::vector<std::string>* fields = stages.ProbeFields();
    if (fields != nullptr && options.update_lookup &&
        std::binary_search(fields->begin(), fields->end(), std::string_view("fullDocument"))) {
      return nullptr;
    }
    return fields;
  }

  // A router's merge reads the stream's events with their places through this: the batch, and
  // one EventMeta per document in *meta.
  base::Result<Batch> ScanForMerge(int64_t batch_size, std::vector<EventMeta>* meta) {
    meta_ = meta;
    base::Result<Batch> batch = Scan(batch_size);
    meta_ = nullptr;
    return batch;
  }
  // Every change of this history up to this time has been read (a shard's stream only).
  uint64_t frontier() const { return frontier_; }
  ChangeLog& log() { return store_.changes(); }

  bool awaits() const override { return true; }

  // Where the change at the starting point happened (a resume after an invalidating change).
  void SetStartingChange(const Change& c) {
    pos_ts_ = c.ts();
    pos_wall_ = c.wall_ms;
  }
  // A resume after fragment `fragment` of the event of change seq: the stream starts before
  // that change and leaves out the fragments already read.
  void SkipFragments(uint64_t seq, uint32_t fragment) {
    skip_seq_ = seq;
    skip_fragments_ = fragment;
  }

  base::Result<Batch> Next(int64_t batch_size, int64_t await_ms) override {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(await_ms);
    for (;;) {
      base::Result<Batch> batch = Scan(batch_size);
      if (!batch || !batch->documents.empty() || batch->ended) return batch;
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline || owner_.shutting_down()) return batch;
      // Wake now and then to notice a shutdown.
      auto until = std::min(deadline, now + std::chrono::milliseconds(100));
      if (store_.changes().WaitForChanges(pos_, until)) {
        // A stream that follows a busy writer would otherwise wake at every write, take the
        // writers' lock to read that one change and send a batch of one event: the writes of
        // the next few milliseconds go into the same batch instead. The sleep keeps the stream
        // off the writers' wake-up list meanwhile.
        std::this_thread::sleep_until(
            std::min(deadline, std::chrono::steady_clock::now() + kGatherTime));
      }
    }
  }

  // The first batch: batchSize 0 asks for none, only the stream's starting point.
  base::Result<Batch> First(int64_t batch_size) {
    if (batch_size != 0) return Scan(batch_size);
    Batch batch;
    batch.post_batch_resume_token = HighWater();
    return batch;
  }

 private:
  Document Token(const Value& ts, uint64_t seq, TokenKind kind, uint32_t fragment = 0) const {
    return EncodeResumeToken({ts, seq, kind, fragment, shard_});
  }

  // The token of a batch that read to the present: the cluster time now (never before a token
  // this stream sent) and the place reached. A shard's stream tells its own history's newest
  // time instead: the clock is the whole deployment's, and another shard's write moves it.
  Document HighWater() {
    uint64_t now = shard_ >= 0 ? frontier_ : TsBits(data_->clock.Now());
    high_water_ = std::max({high_water_, now, TsBits(pos_ts_)});
    return Token(TsFromBits(high_water_), pos_, TokenKind::kHighWater);
  }

  // Adds what the event of change c (null: the invalidate at the place reached) is to a merge.
  void NoteMeta(const Change* c, TokenKind kind, uint32_t fragment = 0) {
    if (meta_ == nullptr) return;
    EventMeta m;
    m.ts_bits = c != nullptr ? c->ts_bits : TsBits(pos_ts_);
    m.seq = c != nullptr ? c->seq : pos_;
    m.kind = kind;
    m.fragment = fragment;
    if (c != nullptr) DdlKeyOf(*c, &m);
    meta_->push_back(std::move(m));
  }

  // Forgets the shard keys read when the config store has changed since.
  void RefreshKeys() {
    if (data_->shard == nullptr) return;
    uint64_t version = data_->shard->ConfigVersion();
    if (version != keys_version_) {
      keys_.clear();
      keys_version_ = version;
    }
  }

  // The next batch. A stream whose events go out as they are (no stages, no split, not read by
  // a router's merge) writes them into one block as the reply carries them (see WriteEvent).
  base::Result<Batch> Scan(int64_t batch_size) {
    writing_ = direct_ && meta_ == nullptr;
    base::Result<Batch> batch = ScanChanges(batch_size);
    if (writing_) {
      if (batch) {
        out_.Seal(&batch->documents);
      } else {
        out_.Clear();
      }
    }
    return batch;
  }

  base::Result<Batch> ScanChanges(int64_t batch_size) {
    RefreshKeys();
    ChangeLog& log = store_.changes();
    if (pos_ < log.DroppedSeq()) return base::Unexpected(HistoryLost(options_.lost_as_capped));
    // What an earlier scan ran may have changed since (a looked-up document).
    ran_.clear();
    ran_to_ = 0;
    Batch batch;
    size_t bytes = 0;
    // The batch's events so far: its documents, or the events written while writing_.
    auto events = [&] { return batch.documents.size() + out_.count(); };
    auto full = [&] {
      return (batch_size > 0 && static_cast<int64_t>(events()) >= batch_size) ||
             bytes >= kMaxBatchBytes;
    };
    for (;;) {
      // The fragments of a split event go out first, as many as the batch has room for.
      while (!ready_.empty()) {
        size_t n = ready_.front().doc->size();
        if (full() || (events() > 0 && bytes + n > kMaxBatchBytes)) {
          return batch;
        }
        bytes += n;
        batch.documents.push_back(std::move(ready_.front().doc));
        batch.post_batch_resume_token = std::move(ready_.front().token);
        if (meta_ != nullptr) meta_->push_back(std::move(ready_.front().meta));
        ready_.pop_front();
      }
      if (invalidate_next_) {
        if (full()) return Cut(std::move(batch));
        Document ev;
        Document token = Token(pos_ts_, pos_, TokenKind::kInvalidate);
        batch.post_batch_resume_token = token;
        ev.Append("_id", Value::Doc(std::move(token)))
            .Append("operationType", Value::String("invalidate"))
            .Append("clusterTime", pos_ts_)
            .Append("wallTime", Value::DateTime(pos_wall_));
        if (base::Error err = Add(std::move(ev), nullptr, &batch, &bytes)) {
          return base::Unexpected(err);
        }
        NoteMeta(nullptr, TokenKind::kInvalidate);
        batch.ended = true;
        return batch;
      }
      // One hold of the log's lock (which every writer takes) reads the changes and where the
      // history stands.
      log.ReadSince(pos_, 64, &read_);
      const ChangeLog::Newest newest = read_.newest;
      const std::vector<Change>& changes = read_.changes;
      if (changes.empty()) {
        // Everything up to the newest time has been read.
        if (pos_ >= newest.seq) frontier_ = std::max(frontier_, newest.ts_bits);
        break;
      }
      if (changes.front().seq != pos_ + 1) {  // the history moved on while the stream slept
        return base::Unexpected(HistoryLost(options_.lost_as_capped));
      }
      if (run_together_ && !writing_) RunTogether(changes);
      for (const Change& c : changes) {
        if (!ready_.empty()) break;  // a split event's rest goes out first
        if (full()) return Cut(std::move(batch));
        pos_ = c.seq;
        pos_ts_ = c.ts();
        pos_wall_ = c.wall_ms;
        if (!InScope(scope_, c)) continue;
        if (writing_) {
          base::Result<bool> written = WriteEvent(c, &bytes);
          if (!written) return base::Unexpected(written.error());
          if (*written) continue;  // a document's change, which invalidates nothing
        }
        base::Result<std::vector<Document>> out = EventsOf(c);
        if (!out) return base::Unexpected(out.error());
        for (Document& d : *out) {
          size_t had = batch.documents.size();
          if (base::Error err = Add(std::move(d), &c, &batch, &bytes)) {
            return base::Unexpected(err);
          }
          if (batch.documents.size() > had) NoteMeta(&c, TokenKind::kEvent);
        }
        if (Invalidates(scope_, c)) {
          invalidate_next_ = true;
          break;
        }
      }
    }
    // Read to the end: the batch ends at the present.
    batch.post_batch_resume_token = HighWater();
    return batch;
  }

  // A batch cut short by its size: it ends at the last change read (and changes of its time
  // may follow).
  Batch Cut(Batch batch) {
    batch.post_batch_resume_token = Token(pos_ts_, pos_, TokenKind::kEvent);
    if (TsBits(pos_ts_) > 0) frontier_ = std::max(frontier_, TsBits(pos_ts_) - 1);
    return batch;
  }

  base::Error TooLarge(size_t n) {
    return CmdError(10334, fmt::format("BSONObj size: {} (0x{:X}) is invalid. Size must be "
                                       "between 0 and 16793600(16MB)",
                                       n, n));
  }

  // Adds an event (of change c; null for an invalidate, which is never split) to the batch.
  base::Error Add(Document ev, const Change* c, Batch* batch, size_t* bytes) {
    if (writing_) {
      scratch_.clear();
      AppendDocument(scratch_, ev);
      if (scratch_.size() > kMaxBatchBytes) return TooLarge(scratch_.size());
      *bytes += out_.AddEncoded(scratch_);
      return nullptr;
    }
    bool may_split = c != nullptr && options_.split;
    // An event that may be split keeps its tree beside its bytes.
    DocPtr stored = StoredDocument::FromBytes(EncodeDocument(ev));
    size_t n = stored->size();
    if (may_split && n > options_.split_bytes) return Split(std::move(ev), *c);
    if (n > kMaxBatchBytes) return TooLarge(n);
    *bytes += n;
    batch->documents.push_back(std::move(stored));
    return nullptr;
  }

  // Cuts an event above the limit into fragments within it, the top-level fields spread over
  // them in order, each with its own token and splitEvent {fragment, of}; they wait in ready_.
  base::Error Split(Document ev, const Change& c) {
    std::vector<Field>& fields = ev.fields();
    // What a fragment holds besides the event's fields: its token and its place, at their
    // largest.
    Document frame;
    frame.Append(
        "_id", Value::Doc(EncodeResumeToken({c.ts(), c.seq, TokenKind::kEvent,
                                             std::numeric_limits<uint32_t>::max(), kRouterShard})));
    frame.Append("splitEvent", Value::Doc(D2("fragment", INT32_MAX, "of", INT32_MAX)));
    size_t overhead = EncodeDocument(frame).size();
    std::vector<std::vector<Field>> parts;
    size_t used = 0;
    for (Field& f : fields) {
      if (f.key == "_id") continue;
      Document one;
      one.Append(f.key, f.value);
      size_t n = EncodeDocument(one).size() - 5;
      if (overhead + n > options_.split_bytes) {
        return CmdError(kFragmentTooLarge,
                        fmt::format("$changeStreamSplitLargeEvent produced too large event "
                                    "fragment: field '{}' does not fit within the limit of {} "
                                    "bytes",
                                    f.key, options_.split_bytes));
      }
      if (parts.empty() || used + n + overhead > options_.split_bytes) {
        parts.emplace_back();
        used = 0;
      }
      used += n;
      parts.back().push_back(std::move(f));
    }
    auto of = static_cast<int32_t>(parts.size());
    for (int32_t k = 1; k <= of; ++k) {
      if (c.seq == skip_seq_ && static_cast<uint32_t>(k) <= skip_fragments_) continue;
      Document token = Token(c.ts(), c.seq, TokenKind::kEvent, static_cast<uint32_t>(k));
      Document fragment;
      fragment.Append("_id", Value::Doc(token));
      fragment.Append("splitEvent", Value::Doc(D2("fragment", k, "of", of)));
      for (Field& f : parts[k - 1]) fragment.Append(f.key, std::move(f.value));
      EventMeta m{c.ts_bits, c.seq, TokenKind::kEvent, static_cast<uint32_t>(k), {}, {}};
      DdlKeyOf(c, &m);
      ready_.push_back({StoredDocument::FromTree(std::move(fragment)), std::move(token), m});
    }
    skip_seq_ = 0;
    return nullptr;
  }

  // Writes the event of document change c straight into out_, field for field what EventOf
  // builds and the encoder would write: the stored image's bytes as fullDocument and its _id's
  // as documentKey, the small fields from the change. False (nothing written) when the change
  // has no event here or is not such a change (catalog changes, a sharded collection's
  // documentKey): EventOf makes those.
  base::Result<bool> WriteEvent(const Change& c, size_t* bytes) {
    if (!c.is_document() || (IsSystem(c.coll()) && !options_.system)) return false;
    if (ShardKeyPattern(c) != nullptr) return false;
    const DocPtr& image = c.after ? c.after : c.before;
    std::optional<TopLevelElement> id = FindTopLevel(image->bytes(), "_id");
    if (!id) return false;
    std::string_view type = !c.before                        ? "insert"
                            : !c.after                       ? "delete"
                            : c.kind == ChangeKind::kReplace ? "replace"
                                                             : "update";
    out_.Begin();
    size_t token = out_.OpenDocument("_id");
    char hex[kMaxTokenHex];
    out_.String("_data", {hex, TokenHex(c.ts_bits, shard_, c.seq, TokenKind::kEvent, 0, hex)});
    out_.CloseDocument(token);
    out_.String("operationType", type);
    out_.Timestamp("clusterTime", c.ts_bits);
    if (c.txn) {
      out_.FromTree("lsid", c.txn->lsid);
      out_.Int64("txnNumber", c.txn->txn_number);
    }
    out_.DateTime("wallTime", c.wall_ms);
    if (options_.collection_uuid && !c.ns->uuid.empty()) {
      out_.Binary("collectionUUID", 4, c.ns->uuid);
    }
    bool update = c.before && c.after && c.kind == ChangeKind::kWrite;
    if (c.after && !update) {
      out_.Embedded("fullDocument", c.after->bytes());
    } else if (update && options_.update_lookup) {
      std::optional<Document> now = CurrentDocument(c);
      out_.FromTree("fullDocument", now ? Value::Doc(std::move(*now)) : Value::Null());
    }
    size_t ns = out_.OpenDocument("ns");
    out_.String("db", c.db());
    if (!c.coll().empty()) out_.String("coll", c.coll());
    out_.CloseDocument(ns);
    size_t key = out_.OpenDocument("documentKey");
    if (id->value.type == Type::kDocument || id->value.type == Type::kArray) {
      // The encoder writes an array's keys afresh, whatever the stored bytes hold.
      out_.FromTree("_id", std::move(id->value));
    } else {
      out_.Element(image->bytes().subspan(id->begin, id->end - id->begin));
    }
    out_.CloseDocument(key);
    if (update) {
      if (options_.raw_update) {
        Document raw;
        raw.Append("$v", Value::Int32(2)).Append("diff", Value::Doc(EventDiff(c)));
        out_.FromTree("rawUpdateDescription", Value::Doc(std::move(raw)));
      } else {
        out_.FromTree("updateDescription", Value::Doc(UpdateDescription(EventDiff(c))));
      }
    }
    size_t n = out_.End();
    if (n > kMaxBatchBytes) {
      out_.Unwrite();
      return base::Unexpected(TooLarge(n));
    }
    *bytes += n;
    return true;
  }

  static Document D2(std::string_view k1, int32_t v1, std::string_view k2, int32_t v2) {
    Document d;
    d.Append(k1, Value::Int32(v1)).Append(k2, Value::Int32(v2));
    return d;
  }

  base::Result<std::vector<Document>> Filter(Document ev, bool probed) {
    return FilterEvent(compiled_, std::move(ev), probed);
  }

  // What change c gives the batch: its event through the stages (none when it has no event
  // here, or the stages drop it), taken from RunTogether's run when that covered it.
  base::Result<std::vector<Document>> EventsOf(const Change& c) {
    if (c.seq <= ran_to_) {
      auto it = ran_.find(c.seq);
      if (it == ran_.end()) return std::vector<Document>{};
      std::vector<Document> out = std::move(it->second);
      ran_.erase(it);
      return out;
    }
    bool probed = false;
    std::optional<Document> ev = EventToRun(c, &probed);
    if (!ev) return std::vector<Document>{};
    return Filter(std::move(*ev), probed);
  }

  // Runs the stages once over the events of the changes read that no run has covered yet, up
  // to the first that ends the stream, instead of once an event: a stream reading every write
  // of a busy deployment spent much of its time setting up the same stages over and over. Each
  // event's outcome is kept by its change's seq for EventsOf; the stages name no _id, so each
  // output is the event whose token it carries, in the events' order. When the run fails
  // nothing is kept: EventsOf then runs the events one at a time, so that the error is that of
  // the first event to fail, and only when the batch reaches it.
  void RunTogether(const std::vector<Change>& changes) {
    std::vector<Document> in;
    std::vector<uint64_t> seqs;  // the change of each event in `in`
    std::vector<Value> tokens;   // and its _id
    uint64_t to = ran_to_;
    bool probed = true;  // every event in `in` passed the probe
    for (const Change& c : changes) {
      if (c.seq <= ran_to_) continue;
      to = c.seq;
      if (InScope(scope_, c)) {
        bool passed = false;
        if (std::optional<Document> ev = EventToRun(c, &passed)) {
          probed = probed && passed;
          tokens.push_back(*ev->Get("_id"));
          seqs.push_back(c.seq);
          in.push_back(std::move(*ev));
        }
      }
      if (Invalidates(scope_, c)) break;
    }
    if (in.empty()) {
      ran_to_ = to;
      return;
    }
    base::Result<std::vector<Document>> out = compiled_.Run(std::move(in), probed);
    if (!out) return;
    std::unordered_map<uint64_t, std::vector<Document>> ran;
    size_t i = 0;
    for (Document& d : *out) {
      const Value* kept = d.Get("_id");
      while (i < tokens.size() && (kept == nullptr || !ValuesEqual(*kept, tokens[i]))) ++i;
      if (i == tokens.size()) return;  // not an event's (no stage of these can do that)
      ran[seqs[i]].push_back(std::move(d));
      ++i;
    }
    for (uint64_t seq : seqs) ran.try_emplace(seq);
    ran_ = std::move(ran);
    ran_to_ = to;
  }

  std::optional<Document> CurrentDocument(const Change& c) {
    base::MutexLock lock(store_.mu);
    Collection* coll = store_.GetCollection(c.db(), c.coll());
    if (coll == nullptr) return std::nullopt;
    if (options_.lookup_same_uuid && coll->uuid() != c.ns->uuid) return std::nullopt;
    std::optional<int64_t> rid = coll->FindById(c.id());
    if (!rid) return std::nullopt;
    return coll->ParseRecord(*rid);
  }

  // The namespace type of an expanded event.
  static Value NsType(const Change& c) { return Value::String(c.ns->view ? "view" : "collection"); }

  // The collection's options a create event describes.
  static Document CreateDescription(const Document& options) {
    static constexpr std::string_view kShown[] = {"capped",
                                                  "size",
                                                  "max",
                                                  "collation",
                                                  "clusteredIndex",
                                                  "validator",
                                                  "validationLevel",
                                                  "validationAction",
                                                  "viewOn",
                                                  "pipeline",
                                                  "expireAfterSeconds",
                                                  "changeStreamPreAndPostImages"};
    Document d;
    for (const Field& f : options.fields()) {
      for (std::string_view k : kShown) {
        if (f.key == k) {
          d.Append(f.key, f.value);
          break;
        }
      }
    }
    return d;
  }

  // The event of change c, or nullopt when it has none here. With `only` (sorted names), the
  // event's fields of those names alone, as the whole event holds them, and nothing else is
  // made (see EventToRun); whether there is an event at all does not depend on it.
  std::optional<Document> EventOf(const Change& c, const std::vector<std::string>* only = nullptr) {
    if (IsSystem(c.coll()) && !options_.system &&
        (c.is_document() || c.kind == ChangeKind::kCreate || c.kind == ChangeKind::kCreateIndexes ||
         c.kind == ChangeKind::kDropIndexes || c.kind == ChangeKind::kModify)) {
      return std::nullopt;
    }
    bool expanded_only = c.kind == ChangeKind::kCreate || c.kind == ChangeKind::kCreateIndexes ||
                         c.kind == ChangeKind::kDropIndexes || c.kind == ChangeKind::kModify ||
                         c.kind == ChangeKind::kSharding;
    if (expanded_only && !options_.expanded) return std::nullopt;
    auto want = [only](std::string_view name) {
      return only == nullptr || std::binary_search(only->begin(), only->end(), name);
    };
    Document ev;
    ev.fields().reserve(only != nullptr ? only->size() : 10);
    if (want("_id")) ev.Append("_id", Value::Doc(Token(c.ts(), c.seq, TokenKind::kEvent)));
    auto head = [&](std::string_view type) {
      if (want("operationType")) ev.Append("operationType", Value::String(type));
      if (want("clusterTime")) ev.Append("clusterTime", c.ts());
      if (c.txn) {
        if (want("lsid")) ev.Append("lsid", c.txn->lsid);
        if (want("txnNumber")) ev.Append("txnNumber", Value::Int64(c.txn->txn_number));
      }
      if (want("wallTime")) ev.Append("wallTime", Value::DateTime(c.wall_ms));
      if (options_.collection_uuid && !c.ns->uuid.empty() && want("collectionUUID")) {
        ev.Append("collectionUUID", Uuid(c.ns->uuid));
      }
    };
    auto ns = [&] {
      if (want("ns")) ev.Append("ns", Value::Doc(NamespaceDoc(c.db(), c.coll())));
    };
    // `describe` makes the description, only when it is shown.
    auto described = [&](auto describe) {
      if (options_.expanded) {
        if (want("nsType")) ev.Append("nsType", NsType(c));
        if (want("operationDescription")) {
          ev.Append("operationDescription", Value::Doc(describe()));
        }
      }
    };
    switch (c.kind) {
      case ChangeKind::kDrop:
        head("drop");
        ns();
        if (options_.expanded && want("nsType")) ev.Append("nsType", NsType(c));
        return ev;
      case ChangeKind::kRename: {
        head("rename");
        ns();
        if (want("to")) ev.Append("to", Value::Doc(NamespaceDoc(c.to_db(), c.to_coll())));
        described([&] {
          Document d;
          d.Append("to", Value::Doc(NamespaceDoc(c.to_db(), c.to_coll())));
          if (c.after) {
            // tree() parses afresh: keep the document while its field is read.
            const Document after = c.after->tree();
            if (const Value* target = after.Get("dropTarget")) d.Append("dropTarget", *target);
          }
          return d;
        });
        return ev;
      }
      case ChangeKind::kDropDatabase:
        head("dropDatabase");
        if (want("ns")) ev.Append("ns", Value::Doc(NamespaceDoc(c.db(), "")));
        return ev;
      case ChangeKind::kCreate:
        head("create");
        ns();
        described([&] { return CreateDescription(c.after ? c.after->tree() : Document()); });
        return ev;
      case ChangeKind::kCreateIndexes:
      case ChangeKind::kDropIndexes:
      case ChangeKind::kModify:
        head(c.kind == ChangeKind::kCreateIndexes ? "createIndexes"
             : c.kind == ChangeKind::kDropIndexes ? "dropIndexes"
                                                  : "modify");
        ns();
        described([&] { return c.after ? c.after->tree() : Document(); });
        return ev;
      case ChangeKind::kSharding: {
        const Document after = c.after ? c.after->tree() : Document();
        const Value* type = after.Get("operationType");
        const Value* description = after.Get("operationDescription");
        head(type != nullptr ? type->str : "");
        ns();
        described([&] { return description != nullptr ? description->doc : Document(); });
        return ev;
      }
      case ChangeKind::kWrite:
      case ChangeKind::kReplace:
        break;
    }
    // When no stage can read the fullDocument it goes through them, and into a split event's
    // fragment, as the stored image's bytes: parsing a document into a tree in every stream only
    // to encode it again dominated the streams' scans.
    auto full_document = [&] {
      if (!want("fullDocument")) return;
      ev.Append("fullDocument",
                stored_full_document_ ? Value::StoredDoc(c.after) : Value::Doc(c.after->tree()));
    };
    if (!c.before) {
      head("insert");
      full_document();
    } else if (!c.after) {
      head("delete");
    } else if (c.kind == ChangeKind::kReplace) {
      head("replace");
      full_document();
    } else {
      head("update");
      if (options_.update_lookup && want("fullDocument")) {
        std::optional<Document> now = CurrentDocument(c);
        ev.Append("fullDocument", now ? Value::Doc(std::move(*now)) : Value::Null());
      }
    }
    ns();
    if (want("documentKey")) ev.Append("documentKey", Value::Doc(DocumentKey(c)));
    if (c.before && c.after && c.kind == ChangeKind::kWrite) {
      if (options_.raw_update) {
        if (want("rawUpdateDescription")) {
          Document raw;
          raw.Append("$v", Value::Int32(2)).Append("diff", Value::Doc(EventDiff(c)));
          ev.Append("rawUpdateDescription", Value::Doc(std::move(raw)));
        }
      } else if (want("updateDescription")) {
        ev.Append("updateDescription", Value::Doc(UpdateDescription(EventDiff(c))));
      }
    }
    return ev;
  }

  // The event of change c for the stages, or nullopt when it has none or the stages' opening
  // $match drops it. That is judged first, where the stages allow it, from an event of the few
  // fields the match reads: a stream that takes its share of the events by a hash of the
  // document's key would otherwise build every other share's events in full (their images,
  // tokens and namespaces) only to drop them. An error of the match is left to the whole event,
  // which meets it again. *probed is set when the event passed the probe (so the stages need
  // not match it again).
  std::optional<Document> EventToRun(const Change& c, bool* probed) {
    *probed = false;
    if (probe_ != nullptr) {
      std::optional<Document> probe = EventOf(c, probe_);
      if (!probe) return std::nullopt;
      base::Result<bool> passes = compiled_.ProbePasses(*probe);
      if (passes && !*passes) return std::nullopt;
      *probed = passes.has_value();
    }
    return EventOf(c);
  }

  // A document's key in its event: the shard key's fields in the pattern's order under their
  // names as written (a dotted path is one name; a field the document lacks is left out), then
  // _id unless the key holds it; _id alone for an unsharded collection.
  Document DocumentKey(const Change& c) {
    Document key;
    const Document* pattern = ShardKeyPattern(c);
    if (pattern == nullptr) {
      key.Append("_id", c.id());
      return key;
    }
    const DocPtr& image = c.after ? c.after : c.before;
    const Document doc = image->tree();
    bool has_id = false;
    for (const Field& f : pattern->fields()) {
      has_id = has_id || f.key == "_id";
      if (const Value* v = LookupPath(doc, f.key)) key.Append(f.key, *v);
    }
    if (!has_id) key.Append("_id", c.id());
    return key;
  }

  // The shard key of c's collection when this history is a shard's and the collection is
  // sharded (kept per namespace until RefreshKeys sees the config store changed); null
  // otherwise.
  const Document* ShardKeyPattern(const Change& c) {
    if (data_->shard == nullptr) return nullptr;
    auto it = keys_.find(c.ns.get());
    if (it == keys_.end()) {
      it = keys_.emplace(c.ns.get(), KnownKey{c.ns, data_->shard->KeyOf(c.db(), c.coll())}).first;
    }
    if (!it->second.key) return nullptr;
    // A key of _id alone gives what an unsharded collection's does, without a parse.
    const std::vector<Field>& f = it->second.key->fields();
    if (f.size() == 1 && f[0].key == "_id") return nullptr;
    return &*it->second.key;
  }

  struct KnownKey {
    NamespacePtr ns;  // keeps the pointer the map is keyed by from being reused
    std::optional<Document> key;
  };

  ServerState& owner_;  // owns the cursor manager holding this source
  const std::shared_ptr<ClusterData> data_;
  Store& store_;
  const int32_t shard_;  // the shard whose history this is, -1 for a replica set's own
  uint64_t frontier_ = 0;
  std::vector<EventMeta>* meta_ = nullptr;  // see ScanForMerge
  std::unordered_map<const ChangeNamespace*, KnownKey> keys_;
  uint64_t keys_version_ = 0;
  const StreamScope scope_;
  const Options options_;
  const std::vector<Value> stages_;
  uint64_t pos_;  // every change at or below it has been read
  Value pos_ts_;
  int64_t pos_wall_ = 0;
  bool invalidate_next_;
  uint64_t high_water_ = 0;  // the time of the latest high-water token sent
  std::deque<Ready> ready_;  // fragments of the event at pos_ still to send
  uint64_t skip_seq_ = 0;    // see SkipFragments
  uint32_t skip_fragments_ = 0;
  const bool direct_;  // the events go out as they are: no stages, no split
  // No stage can read fullDocument, so events carry the stored image unparsed (see EventOf).
  const bool stored_full_document_;
  // There are stages and they name no _id, so the events read together go through them in one
  // run (see RunTogether).
  const bool run_together_;
  const StreamStages compiled_;  // stages_, prepared once
  // The fields an event is first built with to see whether the stages' opening $match takes it
  // (see EventToRun), or null to build every event whole at once.
  const std::vector<std::string>* const probe_;
  // RunTogether's outcomes of this scan: for each change up to ran_to_ that has an event, the
  // event's outputs (none when the stages dropped it), until EventsOf takes them.
  std::unordered_map<uint64_t, std::vector<Document>> ran_;
  uint64_t ran_to_ = 0;
  bool writing_ = false;  // this scan writes its events into out_ (see Scan)
  EventBytes out_;
  std::vector<uint8_t> scratch_;  // an event encoded from its tree
  ChangeLog::Read read_;          // the changes being scanned, kept for its room
};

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

base::Error StreamFieldWrongType(std::string_view key, const Value& v, std::string_view want) {
  return CmdError(
      kTypeMismatch,
      fmt::format("BSON field '$changeStream.{}' is the wrong type '{}', expected type '{}'", key,
                  TypeName(v.type), want));
}

// The fullDocument and fullDocumentBeforeChange modes: what this server serves, what it does
// not, and what no server knows.
base::Error CheckMode(std::string_view key, const Value& v,
                      std::initializer_list<std::string_view> served) {
  if (v.type != Type::kString) return StreamFieldWrongType(key, v, "string");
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
  char hex[kMaxTokenHex];
  size_t n = TokenHex(TsBits(point.ts), point.shard, point.seq, point.kind, point.fragment, hex);
  Document token;
  token.Append("_data", Value::String(std::string_view(hex, n)));
  return token;
}

base::Result<ResumePoint> DecodeResumeToken(const Value& token) {
  if (token.type != Type::kDocument) return base::Unexpected(BadToken("not a document"));
  const Value* data = token.doc.Get("_data");
  if (data == nullptr || data->type != Type::kString) {
    return base::Unexpected(BadToken("_data of missing or of wrong type"));
  }
  size_t n = data->str.size() / 2;
  size_t shard =
      n == kTokenBytes + kShardBytes || n == kFragmentTokenBytes + kShardBytes ? kShardBytes : 0;
  if (data->str.size() % 2 != 0 || (n - shard != kTokenBytes && n - shard != kFragmentTokenBytes)) {
    return base::Unexpected(BadToken("malformed _data"));
  }
  uint8_t bytes[kFragmentTokenBytes + kShardBytes];
  for (size_t i = 0; i < n; ++i) {
    int hi = HexValue(data->str[2 * i]);
    int lo = HexValue(data->str[2 * i + 1]);
    if (hi < 0 || lo < 0) return base::Unexpected(BadToken("malformed _data"));
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  const uint8_t* rest = bytes + 9 + shard;
  if (bytes[0] != kTokenType || rest[8] > static_cast<uint8_t>(TokenKind::kHighWater)) {
    return base::Unexpected(BadToken("malformed _data"));
  }
  ResumePoint p;
  uint64_t ts = 0;
  for (int i = 0; i < 8; ++i) ts = ts << 8 | bytes[1 + i];
  if (shard > 0) p.shard = bytes[9] << 8 | bytes[10];
  for (int i = 0; i < 8; ++i) p.seq = p.seq << 8 | rest[i];
  p.ts = TsFromBits(ts);
  p.kind = static_cast<TokenKind>(rest[8]);
  if (n - shard == kFragmentTokenBytes) {
    for (int i = 0; i < 4; ++i) p.fragment = p.fragment << 8 | rest[9 + i];
    if (p.fragment == 0 || p.kind != TokenKind::kEvent) {
      return base::Unexpected(BadToken("malformed _data"));
    }
  }
  return p;
}

Document UpdateDiff(const Document& before, const Document& after) {
  // Fields that keep their order relative to each other are updated in place (u, or s with a
  // sub-diff); the first field of `after` out of that order and every field after it are
  // inserted (i: appended at the end, in place of an old one of the same name); the fields
  // `after` lacks are deleted (d).
  Document deleted, updated, inserted, nested;
  std::unordered_map<std::string_view, size_t> old_at;
  const std::vector<Field>& b = before.fields();
  for (size_t i = 0; i < b.size(); ++i) old_at.emplace(b[i].key, i);
  bool appending = false;
  size_t last = 0;
  bool any = false;
  for (const Field& f : after.fields()) {
    auto at = old_at.find(f.key);
    if (!appending && at != old_at.end() && (!any || at->second > last)) {
      any = true;
      last = at->second;
      const Value& old = b[at->second].value;
      if (SameValue(old, f.value)) continue;
      std::optional<Document> sub = SubDiff(old, f.value);
      if (sub) {
        nested.Append("s" + f.key, Value::Doc(std::move(*sub)));
      } else {
        updated.Append(f.key, f.value);
      }
      continue;
    }
    appending = true;
    inserted.Append(f.key, f.value);
  }
  for (const Field& f : b) {
    if (after.Get(f.key) == nullptr) deleted.Append(f.key, Value::Bool(false));
  }
  Document diff;
  if (!deleted.empty()) diff.Append("d", Value::Doc(std::move(deleted)));
  if (!updated.empty()) diff.Append("u", Value::Doc(std::move(updated)));
  if (!inserted.empty()) diff.Append("i", Value::Doc(std::move(inserted)));
  for (Field& f : nested.fields()) diff.Append(f.key, std::move(f.value));
  return diff;
}

ChangeTxnPtr WriteSession(const Document& body) {
  const Value* lsid = body.Get("lsid");
  const Value* number = body.Get("txnNumber");
  int64_t n = 0;
  if (lsid == nullptr || lsid->type != Type::kDocument || number == nullptr ||
      !number->AsInt64(&n)) {
    return nullptr;
  }
  return std::make_shared<const ChangeTxn>(ChangeTxn{*lsid, n});
}

namespace {

// What an aggregate's $changeStream asks for.
struct StreamSpec {
  StreamScope scope;
  Options options;
  std::vector<Value> rest;  // the stages after $changeStream (the split stage aside)
  const Value* resume_after = nullptr;
  const Value* start_after = nullptr;
  const Value* start_at = nullptr;
};

base::Result<StreamSpec> ParseSpec(CommandEnv& env, const std::string& coll,
                                   const std::vector<const Value*>& stages) {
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
  StreamScope scope{env.request.db, coll, false};
  const ServerOptions& server = env.state.options;
  int major = commands_internal::MajorVersion(server.version);
  Options options;
  options.collection_uuid = major >= 6;
  options.lost_as_capped = server.history_lost_as_capped;
  options.split_bytes = server.split_event_bytes;
  const Value* resume_after = nullptr;
  const Value* start_after = nullptr;
  const Value* start_at = nullptr;
  for (const Field& f : spec.doc.fields()) {
    const Value& v = f.value;
    if (f.key == "allChangesForCluster") {
      if (v.type != Type::kBoolean) return base::Unexpected(StreamFieldWrongType(f.key, v, "bool"));
      scope.cluster = v.num != 0;
    } else if (f.key == "fullDocument") {
      if (base::Error err = CheckMode(f.key, v, {"default", "updateLookup"}))
        return base::Unexpected(err);
      options.update_lookup = v.str == "updateLookup";
    } else if (f.key == "fullDocumentBeforeChange") {
      if (base::Error err = CheckMode(f.key, v, {"off", "default"})) return base::Unexpected(err);
    } else if ((f.key == "showExpandedEvents" || f.key == "showSystemEvents" ||
                f.key == "matchCollectionUUIDForUpdateLookup") &&
               major >= 6) {
      if (v.type != Type::kBoolean) return base::Unexpected(StreamFieldWrongType(f.key, v, "bool"));
      bool on = v.num != 0;
      if (f.key == "showExpandedEvents") options.expanded = on;
      if (f.key == "showSystemEvents") options.system = on;
      if (f.key == "matchCollectionUUIDForUpdateLookup") options.lookup_same_uuid = on;
    } else if (f.key == "showRawUpdateDescription") {
      if (v.type != Type::kBoolean) return base::Unexpected(StreamFieldWrongType(f.key, v, "bool"));
      options.raw_update = v.num != 0;
    } else if (f.key == "resumeAfter") {
      resume_after = &v;
    } else if (f.key == "startAfter") {
      start_after = &v;
    } else if (f.key == "startAtOperationTime") {
      if (v.type != Type::kTimestamp)
        return base::Unexpected(StreamFieldWrongType(f.key, v, "timestamp"));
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
    if (name == kSplitStage) {
      if (major < 7) {
        return base::Unexpected(
            CmdError(40324, fmt::format("Unrecognized pipeline stage name: '{}'", kSplitStage)));
      }
      if (i + 1 != stages.size()) {
        return base::Unexpected(CmdError(
            7182802, fmt::format("{} must be the last stage in the pipeline", kSplitStage)));
      }
      if (server.refuse_split_stage) {
        return base::Unexpected(
            CmdError(kSplitStageRefused,
                     fmt::format("{} must be the last stage in the pipeline after optimization",
                                 kSplitStage)));
      }
      const Value& spec = stages[i]->doc.fields()[0].value;
      if (spec.type != Type::kDocument || !spec.doc.empty()) {
        return base::Unexpected(CmdError(
            7182801,
            fmt::format("{} only accepts an empty document as its argument", kSplitStage)));
      }
      options.split = true;
      continue;
    }
    if (name != "$match" && name != "$project" && name != "$addFields" && name != "$set" &&
        name != "$unset") {
      return base::Unexpected(NotImplemented(fmt::format("{} in a $changeStream pipeline", name)));
    }
    // {$match: {}} passes every event as it is: the stream need not run it.
    const Value& arg = stages[i]->doc.fields()[0].value;
    if (name == "$match" && stages[i]->doc.size() == 1 && arg.type == Type::kDocument &&
        arg.doc.empty()) {
      continue;
    }
    rest.push_back(*stages[i]);
  }

  StreamSpec out;
  out.scope = std::move(scope);
  out.options = options;
  out.rest = std::move(rest);
  out.resume_after = resume_after;
  out.start_after = start_after;
  out.start_at = start_at;
  return out;
}

// Where a stream over one history starts: after `pos`, with the invalidate of the change there
// first (a resume after an invalidating event), or inside the split event of change
// fragment_seq after its fragment `fragment`. `me` is the history's shard (-1: a replica set's
// own); a token of another shard (or a router's) places the start by time in the merged order.
// `open_time`, when set, starts a stream given no start point after that time (a router's, one
// time for every shard); otherwise at the history's end.
struct StartPoint {
  uint64_t pos = 0;
  bool invalidate_next = false;
  std::optional<Change> starting;
  uint64_t fragment_seq = 0;
  uint32_t fragment = 0;
};

base::Result<uint64_t> SeqAtTime(ChangeLog& log, uint64_t before_bits, bool lost_as_capped) {
  std::optional<uint64_t> before = log.SeqBefore(TsFromBits(before_bits));
  if (!before) return base::Unexpected(HistoryLost(lost_as_capped));
  return *before;
}

base::Result<StartPoint> StartIn(ChangeLog& log, int32_t me, const StreamSpec& spec,
                                 const std::optional<ResumePoint>& token, bool router,
                                 std::optional<uint64_t> open_time) {
  StartPoint sp;
  const bool capped = spec.options.lost_as_capped;
  if (token) {
    const ResumePoint& p = *token;
    if (p.shard != me && !(p.shard < 0 && !router)) {
      // Another history's point: this one's changes before it in (time, shard) order.
      uint64_t ts = TsBits(p.ts);
      base::Result<uint64_t> at = SeqAtTime(log, me < p.shard ? ts + 1 : ts, capped);
      if (!at) return base::Unexpected(at.error());
      sp.pos = *at;
      return sp;
    }
    if (p.seq > log.LastSeq()) {
      return base::Unexpected(CmdError(kChangeStreamFatalError,
                                       "cannot resume stream; the resume token was not found."));
    }
    // A high-water mark needs only the changes after it; an event's token, its change too.
    if (p.kind == TokenKind::kHighWater ? p.seq < log.DroppedSeq() : p.seq <= log.DroppedSeq()) {
      return base::Unexpected(HistoryLost(capped));
    }
    if (p.seq > 0 && p.kind != TokenKind::kHighWater) {
      std::vector<Change> at = log.ChangesSince(p.seq - 1, 1);
      if (at.empty() || at[0].ts_bits != TsBits(p.ts)) {
        return base::Unexpected(CmdError(kChangeStreamFatalError,
                                         "cannot resume stream; the resume token was not found."));
      }
      sp.invalidate_next = p.kind == TokenKind::kEvent && Invalidates(spec.scope, at[0]);
      sp.starting = at[0];
    }
    sp.pos = p.seq;
    if (p.fragment > 0) {  // inside a split event: its remaining fragments come first
      sp.pos = p.seq - 1;
      sp.invalidate_next = false;
      sp.starting.reset();
      sp.fragment_seq = p.seq;
      sp.fragment = p.fragment;
    }
    return sp;
  }
  if (spec.start_at != nullptr) {
    base::Result<uint64_t> at = SeqAtTime(log, TsBits(*spec.start_at), capped);
    if (!at) return base::Unexpected(at.error());
    sp.pos = *at;
    return sp;
  }
  sp.pos = log.LastSeq();
  if (open_time) {
    std::optional<uint64_t> at = log.SeqBefore(TsFromBits(*open_time + 1));
    if (at) sp.pos = *at;
  }
  return sp;
}

// The decoded resume token of a spec, checked against the resume option that gave it.
base::Result<std::optional<ResumePoint>> SpecToken(const StreamSpec& spec) {
  const Value* token = spec.resume_after != nullptr ? spec.resume_after : spec.start_after;
  if (token == nullptr) return std::optional<ResumePoint>();
  base::Result<ResumePoint> p = DecodeResumeToken(*token);
  if (!p) return base::Unexpected(p.error());
  if (p->kind == TokenKind::kInvalidate && spec.resume_after != nullptr) {
    return base::Unexpected(
        CmdError(kInvalidResumeToken,
                 "Attempting to resume a change stream using 'resumeAfter' is not allowed from an "
                 "invalidate notification."));
  }
  return std::optional<ResumePoint>(*p);
}

// A router's stream: one reader per shard over that shard's history, merged in (time, shard,
// place) order. An event goes out only once every shard still read has been read past its time
// (an idle shard holds the stream back until it notes a no-op); a catalog operation that reached
// several shards goes out once (the first shard's event, the others' alike ones left out while
// nothing else was done to that namespace); the stream ends with the invalidate that follows an
// event that went out. With updateLookup the router looks the document up itself, by its
// documentKey (so through the shard key's routing), and runs the caller's stages after that.
class MergedChangeStream final : public CursorSource {
 public:
  struct Feed {
    uint16_t index = 0;
    std::shared_ptr<ChangeStreamCursor> reader;
    std::deque<std::pair<DocPtr, EventMeta>> queue;
    bool read_out = false;  // the reader ended (an invalidate); it holds nothing back
    bool echo = false;      // its last catalog event was left out as another shard's
  };

  MergedChangeStream(ServerState& router, ConnState conn, std::string db, bool lookup,
                     std::vector<Value> stages, uint64_t floor, std::vector<Feed> feeds)
      : router_(router),
        conn_(std::move(conn)),
        db_(std::move(db)),
        lookup_(lookup),
        stages_(std::move(stages)),
        compiled_(stages_),
        high_water_(floor),
        feeds_(std::move(feeds)) {}

  bool awaits() const override { return true; }

  base::Result<Batch> Next(int64_t batch_size, int64_t await_ms) override {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(await_ms);
    for (;;) {
      base::Result<Batch> batch = Scan(batch_size);
      if (!batch || !batch->documents.empty() || batch->ended) return batch;
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline || router_.shutting_down()) return batch;
      // Nothing can go out before the shard read least far has been read further: wait for its
      // history to move (waking now and then to notice a shutdown).
      Feed* behind = nullptr;
      for (Feed& f : feeds_) {
        if (!f.read_out &&
            (behind == nullptr || f.reader->frontier() < behind->reader->frontier())) {
          behind = &f;
        }
      }
      auto until = std::min(deadline, now + std::chrono::milliseconds(100));
      if (behind == nullptr) return batch;
      behind->reader->log().WaitForNewer(behind->reader->frontier(), until);
    }
  }

  base::Result<Batch> First(int64_t batch_size) {
    if (batch_size != 0) return Scan(batch_size);
    Batch batch;
    batch.post_batch_resume_token = HighWater(Frontier());
    return batch;
  }

 private:
  // How far ahead of the merge a shard's reader reads.
  static constexpr int64_t kReadAhead = 1000;

  static bool Before(const EventMeta& a, uint16_t sa, const EventMeta& b, uint16_t sb) {
    if (a.ts_bits != b.ts_bits) return a.ts_bits < b.ts_bits;
    if (sa != sb) return sa < sb;
    if (a.seq != b.seq) return a.seq < b.seq;
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.fragment < b.fragment;
  }

  // The time every shard still read has been read past.
  uint64_t Frontier() const {
    uint64_t f = std::numeric_limits<uint64_t>::max();
    for (const Feed& feed : feeds_) {
      if (!feed.read_out) f = std::min(f, feed.reader->frontier());
    }
    return f;
  }

  Document HighWater(uint64_t frontier) {
    if (frontier != std::numeric_limits<uint64_t>::max()) {
      high_water_ = std::max(high_water_, frontier);
    }
    return EncodeResumeToken({TsFromBits(high_water_), 0, TokenKind::kHighWater, 0, kRouterShard});
  }

  base::Error Fill() {
    for (Feed& f : feeds_) {
      if (f.read_out) continue;
      // A reader far enough ahead waits, unless what it holds waits for it to read on (many
      // changes of one time, cut by the read-ahead).
      if (static_cast<int64_t>(f.queue.size()) >= kReadAhead &&
          f.queue.front().second.ts_bits <= f.reader->frontier()) {
        continue;
      }
      std::vector<EventMeta> meta;
      base::Result<Batch> b = f.reader->ScanForMerge(kReadAhead, &meta);
      if (!b) return b.error();
      for (size_t i = 0; i < b->documents.size() && i < meta.size(); ++i) {
        f.queue.emplace_back(std::move(b->documents[i]), std::move(meta[i]));
      }
      if (b->ended) f.read_out = true;
    }
    return nullptr;
  }

  base::Result<Batch> Scan(int64_t batch_size) {
    Batch batch;
    if (ended_) {
      batch.ended = true;
      return batch;
    }
    if (base::Error err = Fill()) return base::Unexpected(err);
    size_t bytes = 0;
    uint64_t frontier = Frontier();
    std::optional<Document> cut;
    for (;;) {
      Feed* best = nullptr;
      for (Feed& f : feeds_) {
        if (f.queue.empty()) continue;
        if (best == nullptr ||
            Before(f.queue.front().second, f.index, best->queue.front().second, best->index)) {
          best = &f;
        }
      }
      if (best == nullptr || best->queue.front().second.ts_bits > frontier) break;
      const size_t n = best->queue.front().first->size();
      if ((batch_size > 0 && static_cast<int64_t>(batch.documents.size()) >= batch_size) ||
          bytes >= kMaxBatchBytes || (!batch.documents.empty() && bytes + n > kMaxBatchBytes)) {
        cut = last_token_;
        break;
      }
      auto [doc, meta] = std::move(best->queue.front());
      best->queue.pop_front();
      if (!meta.ddl_ns.empty()) {
        LastDdl& d = last_ddl_[meta.ddl_ns];
        if (d.key == meta.ddl_key && !d.shards.contains(best->index)) {
          d.shards.insert(best->index);
          best->echo = true;
          continue;
        }
        d.key = meta.ddl_key;
        d.shards = {best->index};
        best->echo = false;
      } else if (meta.kind == TokenKind::kInvalidate && best->echo) {
        continue;  // the end of a collection whose drop another shard's event told
      }
      last_token_ = EncodeResumeToken(
          {TsFromBits(meta.ts_bits), meta.seq, meta.kind, meta.fragment, best->index});
      if (lookup_ || !stages_.empty()) {
        base::Result<std::vector<DocPtr>> out = Process(doc);
        if (!out) return base::Unexpected(out.error());
        for (DocPtr& d : *out) {
          bytes += d->size();
          batch.documents.push_back(std::move(d));
        }
      } else {
        bytes += n;
        batch.documents.push_back(std::move(doc));
      }
      if (meta.kind == TokenKind::kInvalidate) {
        ended_ = true;
        batch.ended = true;
        batch.post_batch_resume_token = *last_token_;
        return batch;
      }
    }
    batch.post_batch_resume_token = cut ? std::move(*cut) : HighWater(frontier);
    return batch;
  }

  // The router's own part of an event: the document looked up for an update, then the
  // caller's stages.
  base::Result<std::vector<DocPtr>> Process(const DocPtr& doc) {
    Document ev = doc->tree();
    const Value* type = ev.Get("operationType");
    if (lookup_ && type != nullptr && type->str == "update") {
      Value full = Value::Null();
      const Value* ns = ev.Get("ns");
      const Value* key = ev.Get("documentKey");
      const Value* coll = ns != nullptr ? ns->doc.Get("coll") : nullptr;
      if (coll != nullptr && key != nullptr) {
        base::Result<Value> found = Lookup(ns->doc.Get("db")->str, coll->str, key->doc);
        if (!found) return base::Unexpected(found.error());
        full = std::move(*found);
      }
      Document with;
      for (Field& f : ev.fields()) {
        if (f.key == "ns") with.Append("fullDocument", full);
        with.Append(f.key, std::move(f.value));
      }
      ev = std::move(with);
    }
    base::Result<std::vector<Document>> out = FilterEvent(compiled_, std::move(ev));
    if (!out) return base::Unexpected(out.error());
    std::vector<DocPtr> docs;
    for (Document& d : *out) docs.push_back(StoredDocument::FromTree(std::move(d)));
    return docs;
  }

  // The document now, found through the router by its key (null when gone).
  base::Result<Value> Lookup(const std::string& db, const std::string& coll, const Document& key) {
    Request req;
    req.db = db;
    req.body.Append("find", Value::String(coll))
        .Append("filter", Value::Doc(key))
        .Append("limit", Value::Int64(1))
        .Append("singleBatch", Value::Bool(true));
    ConnState conn = conn_;
    Outcome out = RunCommand(router_, conn, req);
    if (out.after_reply) out.after_reply();
    const Value* cursor = out.reply.Get("cursor");
    const Value* batch = cursor != nullptr ? cursor->doc.Get("firstBatch") : nullptr;
    if (batch == nullptr) return Value::Null();
    if (batch->stored_items != nullptr) {
      if (batch->stored_items->empty()) return Value::Null();
      return Value::Doc((*batch->stored_items)[0]->tree());
    }
    std::vector<const Value*> items = batch->Items();
    return items.empty() ? Value::Null() : *items[0];
  }

  struct LastDdl {
    std::string key;
    std::set<uint16_t> shards;
  };

  ServerState& router_;  // owns the cursor manager holding this source
  const ConnState conn_;
  const std::string db_;
  const bool lookup_;
  const std::vector<Value> stages_;  // the caller's, when the router runs them
  const StreamStages compiled_;      // stages_, prepared once
  uint64_t high_water_;              // never moves back
  std::vector<Feed> feeds_;
  std::optional<Document> last_token_;
  std::unordered_map<std::string, LastDdl> last_ddl_;
  bool ended_ = false;
};

base::Result<Document> OpenMergedStream(CommandEnv& env, const std::string& coll, StreamSpec spec,
                                        int64_t batch_size) {
  base::Result<std::optional<ResumePoint>> token = SpecToken(spec);
  if (!token) return base::Unexpected(token.error());
  bool lookup = spec.options.update_lookup;
  if (lookup && spec.options.split) {
    return base::Unexpected(
        NotImplemented("$changeStreamSplitLargeEvent with updateLookup through a router"));
  }
  uint64_t now = TsBits(env.state.clock.Now());
  std::optional<uint64_t> open_time;
  uint64_t floor = now;
  if (*token) {
    floor = TsBits((*token)->ts);
  } else if (spec.start_at != nullptr) {
    floor = TsBits(*spec.start_at) > 0 ? TsBits(*spec.start_at) - 1 : 0;
  } else {
    open_time = now;
  }
  Options reader_options = spec.options;
  reader_options.update_lookup = false;
  std::vector<Value> reader_stages = lookup ? std::vector<Value>() : spec.rest;
  std::vector<MergedChangeStream::Feed> feeds;
  for (const ShardHandle& h : env.state.data->shards->shards()) {
    ServerState* primary = h.primary();
    if (primary == nullptr) {
      return base::Unexpected(CmdError(6, fmt::format("shard {} has no primary", h.name)));
    }
    std::shared_ptr<ClusterData> data = primary->data;
    int32_t me = data->shard != nullptr ? data->shard->index() : -1;
    base::Result<StartPoint> sp = StartIn(data->store.changes(), me, spec, *token, true, open_time);
    if (!sp) return base::Unexpected(sp.error());
    MergedChangeStream::Feed feed;
    feed.index = static_cast<uint16_t>(std::max(me, 0));
    feed.reader = std::make_shared<ChangeStreamCursor>(env.state, data, spec.scope, reader_options,
                                                       reader_stages, sp->pos, sp->invalidate_next);
    if (sp->starting) feed.reader->SetStartingChange(*sp->starting);
    if (sp->fragment > 0) feed.reader->SkipFragments(sp->fragment_seq, sp->fragment);
    feeds.push_back(std::move(feed));
  }
  auto cursor = std::make_shared<MergedChangeStream>(
      env.state, env.conn, env.request.db, lookup,
      lookup ? std::move(spec.rest) : std::vector<Value>(), floor, std::move(feeds));
  base::Result<Batch> first = cursor->First(batch_size);
  if (!first) return base::Unexpected(first.error());
  std::string ns = coll.empty() ? fmt::format("{}.$cmd.aggregate", env.request.db)
                                : fmt::format("{}.{}", env.request.db, coll);
  Batch batch =
      env.state.cursors.OpenSource(OwnerOf(env), ns, std::move(cursor), std::move(*first));
  return CursorReply(ns, "firstBatch", std::move(batch));
}

}  // namespace

bool OpensChangeStream(const Document& body) {
  const Value* pipeline = body.Get("pipeline");
  if (pipeline == nullptr || pipeline->type != Type::kArray) return false;
  std::vector<const Value*> stages = pipeline->Items();
  return !stages.empty() && stages[0]->type == Type::kDocument && !stages[0]->doc.empty() &&
         stages[0]->doc.fields()[0].key == "$changeStream";
}

base::Result<Document> OpenChangeStream(CommandEnv& env, const std::string& coll,
                                        const std::vector<const Value*>& stages,
                                        int64_t batch_size) {
  base::Result<StreamSpec> spec = ParseSpec(env, coll, stages);
  if (!spec) return base::Unexpected(spec.error());
  if (env.state.data->shards != nullptr && env.state.topology->kind() == DeploymentKind::kRouter) {
    return OpenMergedStream(env, coll, std::move(*spec), batch_size);
  }
  base::Result<std::optional<ResumePoint>> token = SpecToken(*spec);
  if (!token) return base::Unexpected(token.error());
  const std::shared_ptr<ClusterData>& data = env.state.data;
  int32_t me = data->shard != nullptr ? data->shard->index() : -1;
  base::Result<StartPoint> sp =
      StartIn(env.state.store.changes(), me, *spec, *token, false, std::nullopt);
  if (!sp) return base::Unexpected(sp.error());
  auto cursor =
      std::make_shared<ChangeStreamCursor>(env.state, data, spec->scope, spec->options,
                                           std::move(spec->rest), sp->pos, sp->invalidate_next);
  if (sp->starting) cursor->SetStartingChange(*sp->starting);
  if (sp->fragment > 0) cursor->SkipFragments(sp->fragment_seq, sp->fragment);
  base::Result<Batch> first = cursor->First(batch_size);
  if (!first) return base::Unexpected(first.error());
  std::string ns = coll.empty() ? fmt::format("{}.$cmd.aggregate", env.request.db)
                                : fmt::format("{}.{}", env.request.db, coll);
  Batch batch =
      env.state.cursors.OpenSource(OwnerOf(env), ns, std::move(cursor), std::move(*first));
  return CursorReply(ns, "firstBatch", std::move(batch));
}

}  // namespace testcluster
