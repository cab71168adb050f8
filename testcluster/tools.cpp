/*
 * Implements two command-line tools: one sends a single command and prints the reply as extended
 * JSON, the other compares two clusters and lists where they differ. Both check their words,
 * addresses and credentials before connecting, so a usage fault returns 2 with nothing sent, while
 * a failed connection, command or comparison returns 1. Connecting includes a SCRAM-SHA-256 login
 * when a user is given. The comparison goes from databases to collections, then to options,
 * sharding, indexes, counts and documents, reading the documents as raw bytes through a cursor.
 * Its findings share one capped list, and a full list ends the walk early.
 */
#include "testcluster/tools.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/bytes.h"
#include "testcluster/auth/crypto.h"
#include "testcluster/auth/saslprep.h"
#include "testcluster/auth/scram.h"
#include "testcluster/core/errors.h"
#include "testcluster/core/ext_json.h"
#include "testcluster/query/compare.h"

namespace testcluster {
namespace {

constexpr std::string_view kClientUsage =
    "usage: quarro-testd client ADDRESS 'COMMAND' [--db DB] [--canonical] [--user DB.NAME] "
    "[--passwordFile F] [--timeoutMS N]\n";
constexpr std::string_view kCompareUsage =
    "usage: quarro-testd compare A B [--excludeDb NAME]... [--user DB.NAME] [--passwordFile F] "
    "[--user2 DB.NAME] [--passwordFile2 F] [--maxDifferences N]\n";

// ---- command-line words ----

struct Words {
  std::vector<std::string> positional;
  // A multimap, so that a repeated flag such as --excludeDb keeps each of its values.
  std::multimap<std::string, std::string> flags;
  // Empty when the words were accepted. Splitting goes on after a fault, so the last one found is
  // the one reported.
  std::string error;
};

// Sorts words into positionals and flags. A valued flag takes "--db=x" or "--db x", and in the
// second form the next word is its value even if it starts with "--". A word with a single dash is
// a positional.
Words SplitWords(const std::vector<std::string>& args, const std::vector<std::string>& valued,
                 const std::vector<std::string>& switches) {
  Words w;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.starts_with("--")) {
      w.positional.push_back(a);
      continue;
    }
    size_t eq = a.find('=');
    // Without '=' the position is npos and substr takes the whole word.
    std::string name = a.substr(0, eq);
    if (std::find(switches.begin(), switches.end(), name) != switches.end()) {
      w.flags.emplace(name, "true");
    } else if (std::find(valued.begin(), valued.end(), name) != valued.end()) {
      if (eq != std::string::npos) {
        w.flags.emplace(name, a.substr(eq + 1));
      } else if (i + 1 < args.size()) {
        // Advancing i consumes the value, so the loop does not see it again as a positional.
        w.flags.emplace(name, args[++i]);
      } else {
        w.error = "flag " + name + " needs a value";
      }
    } else {
      w.error = "unknown flag " + name;
    }
  }
  return w;
}

// For flags that count once. With a repeated key, find promises no particular one of the equal
// entries, so a repeatable flag has to be read with equal_range.
std::optional<std::string> Flag(const Words& w, const std::string& name) {
  auto it = w.flags.find(name);
  if (it == w.flags.end()) return std::nullopt;
  return it->second;
}

// The whole text must be one number that fits T: "12x" stops at the x, "" has no digits, and 70000
// overflows a uint16_t, so all three give false. from_chars skips no spaces and takes no plus
// sign. After false *out may already hold a partial value such as 12, so callers must not use it.
template <typename T>
bool ParseNumber(std::string_view text, T* out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && p == text.data() + text.size();
}

// The target's user and password: "--user DB.NAME" and the password from the file or the
// environment variable.
base::Error ReadCredentials(const Words& w, const std::string& user_flag,
                            const std::string& file_flag, const char* env_name,
                            const ToolTarget* fallback, ToolTarget& target) {
  std::optional<std::string> user = Flag(w, user_flag);
  std::optional<std::string> file = Flag(w, file_flag);
  // Without a user of its own the target takes the fallback's credentials whole. A password file
  // or environment variable of its own still replaces the copied password below, so the second
  // cluster can have the same user with another password. With no fallback either, the target
  // stays without a user and no login is made.
  if (!user) {
    if (fallback != nullptr) {
      target.user_db = fallback->user_db;
      target.user = fallback->user;
      target.password = fallback->password;
      if (!file && std::getenv(env_name) == nullptr) return nullptr;
    } else {
      return nullptr;
    }
  } else {
    // The first dot splits, as a database name cannot contain one: "admin.jo.e" is user "jo.e" of
    // "admin". An empty half is refused.
    size_t dot = user->find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == user->size()) {
      return base::New(user_flag + " takes DB.NAME");
    }
    target.user_db = user->substr(0, dot);
    target.user = user->substr(dot + 1);
  }
  // The file wins over the environment variable, and its first line alone is the password.
  if (file) {
    std::ifstream in(*file);
    if (!in) return base::New("cannot read the password file " + *file);
    std::getline(in, target.password);
    // getline drops the newline but leaves the carriage return of a CRLF line end, which would
    // otherwise become part of the password.
    if (!target.password.empty() && target.password.back() == '\r') target.password.pop_back();
  } else if (const char* env = std::getenv(env_name); env != nullptr) {
    target.password = env;
  } else if (user) {
    return base::New(
        fmt::format("{} needs {} or the environment variable {}", user_flag, file_flag, env_name));
  }
  return nullptr;
}

// ---- SCRAM-SHA-256 ----

std::string ScramName(std::string_view name) {
  // In a SCRAM message a comma ends an attribute and '=' starts an escape, so both are escaped
  // within a name: "a,b=c" becomes "a=2Cb=3Dc". Doing it in one pass keeps the '=' of a fresh
  // escape from being escaped again.
  std::string out;
  for (char c : name) {
    if (c == '=') {
      out += "=3D";
    } else if (c == ',') {
      out += "=2C";
    } else {
      out += c;
    }
  }
  return out;
}

// A missing payload, or one that is not binary, reads as empty text; Authenticate feeds the result
// to the next SCRAM step or compares it with the expected signature.
std::string PayloadText(const Document& reply) {
  const Value* p = reply.Get("payload");
  return p != nullptr && p->type == Type::kBinary ? p->str : std::string();
}

// Null means the command succeeded. A reply without ok counts as failed, and a missing code
// becomes 0, so the caller still gets a CommandError with some text.
base::Error ReplyError(const Document& reply) {
  const Value* ok = reply.Get("ok");
  if (ok != nullptr && ok->AsDouble() == 1) return nullptr;
  const Value* code = reply.Get("code");
  const Value* msg = reply.Get("errmsg");
  return CmdError(code != nullptr ? static_cast<int32_t>(code->num) : 0,
                  msg != nullptr ? msg->str : "command failed");
}

// Logs in with saslStart and saslContinue on the database that holds the user, plus one more empty
// saslContinue if the server has not said it is done. Transport errors go back as they are;
// refusals by the server get the "authentication failed" prefix.
base::Error Authenticate(RawClient& c, const ToolTarget& t) {
  using auth::AsBytes;
  using auth::Hash;
  auto fail = [](std::string_view what) {
    return base::New(fmt::format("authentication failed: {}", what));
  };
  base::Result<std::string> prepared = auth::SaslPrep(t.password);
  if (!prepared) return fail("the password is not valid text");
  // 24 bytes make 32 Base64 characters without padding (24 / 3 * 4), and that alphabet has no
  // comma, which would end the attribute early. Each login needs a fresh nonce, because it ties
  // the server's signature to this exchange.
  std::string nonce = base::Base64Encode(auth::RandomBytes(24));
  // The bare message is kept apart from its "n,," header (no channel binding, no other identity)
  // because the SCRAM signatures cover the bare form; ScramClientRespond has to get the same text
  // that was sent.
  std::string first_bare = "n=" + ScramName(t.user) + ",r=" + nonce;
  std::string first = "n,," + first_bare;
  Document start;
  start.Append("saslStart", Value::Int32(1))
      .Append("mechanism", Value::String("SCRAM-SHA-256"))
      .Append("payload", Value::Binary(0, AsBytes(first)));
  Document opts;
  // Asks the server to report done together with its signature, which saves the last empty round
  // trip.
  opts.Append("skipEmptyExchange", Value::Bool(true));
  start.Append("options", Value::Doc(std::move(opts)));
  base::Result<Document> r1 = c.Command(t.user_db, std::move(start));
  if (!r1) return r1.error();
  if (base::Error err = ReplyError(*r1)) return fail(err.Message());
  base::Result<auth::ScramClientStep> step =
      auth::ScramClientRespond(Hash::kSha256, *prepared, first_bare, PayloadText(*r1));
  if (!step) return fail(step.error().Message());
  // client_final is sent next; server_final is what the server must answer if it holds matching
  // credentials for this user.
  const std::string& final_message = step->client_final;
  const std::string& expected = step->server_final;
  const Value* id = r1->Get("conversationId");
  int32_t conversation = id != nullptr ? static_cast<int32_t>(id->num) : 0;
  Document cont;
  cont.Append("saslContinue", Value::Int32(1))
      .Append("conversationId", Value::Int32(conversation))
      .Append("payload", Value::Binary(0, AsBytes(final_message)));
  base::Result<Document> r2 = c.Command(t.user_db, std::move(cont));
  if (!r2) return r2.error();
  if (base::Error err = ReplyError(*r2)) return fail(err.Message());
  // This check authenticates the server to the client. An ok: 1 alone does not show that the
  // server knows anything derived from the password.
  if (PayloadText(*r2) != expected) return fail("the server's signature does not match");
  const Value* done = r2->Get("done");
  // A server that did not honour skipEmptyExchange waits for one more empty message, and the
  // connection is not logged in until that is answered.
  if (done == nullptr || !Truthy(*done)) {
    Document last;
    last.Append("saslContinue", Value::Int32(1))
        .Append("conversationId", Value::Int32(conversation))
        .Append("payload", Value::Binary(0, {}));
    base::Result<Document> r3 = c.Command(t.user_db, std::move(last));
    if (!r3) return r3.error();
    if (base::Error err = ReplyError(*r3)) return fail(err.Message());
  }
  return nullptr;
}

// ---- raw replies ----

std::optional<RawElement> Element(std::span<const uint8_t> doc, std::string_view key) {
  // Returns the first element with that key. Its value is a view into doc, so the buffer must
  // outlive the result.
  for (const RawElement& e : TopLevelElements(doc)) {
    if (e.key == key) return e;
  }
  return std::nullopt;
}

// Judges a reply by its ok field without decoding the rest, which for a cursor reply may be a
// large batch. The full parse is made when ok is not plainly 1: it supplies the code and message,
// and lets ReplyError accept an ok of another numeric type.
base::Error RawReplyError(std::span<const uint8_t> body) {
  std::optional<RawElement> ok = Element(body, "ok");
  double v = 0;
  // memcpy, because a value inside a BSON buffer has no alignment guarantee.
  if (ok && ok->type == Type::kDouble) std::memcpy(&v, ok->value.data(), 8);
  if (ok && ok->type == Type::kInt32) v = static_cast<int32_t>(base::LoadLE32(ok->value.data()));
  if (v == 1) return nullptr;
  base::Result<Document> d = ParseDocument(body);
  if (!d) return d.error();
  return ReplyError(*d);
}

// A cursor read to its end: the documents' bytes, batch by batch.
class RawCursor {
 public:
  // The client is held by reference and must outlive the cursor. Call Open first: before it there
  // is no batch and the id is 0, which Next takes for the end.
  RawCursor(RawClient& c, std::string db, std::string coll) : c_(c), db_(db), coll_(coll) {}

  base::Error Open(Document command) { return Take(c_.CommandBytes(db_, std::move(command))); }

  // The next document, or nullopt at the end. The span lives until the next call.
  base::Result<std::optional<std::span<const uint8_t>>> Next() {
    // A loop and not a single test, since a getMore may answer with an empty batch while the
    // cursor is still open. The id is looked at after the batch is used up, so the documents of
    // the last batch, which comes with id 0, are still handed out.
    while (next_ >= docs_.size()) {
      if (id_ == 0) return std::optional<std::span<const uint8_t>>();
      Document more;
      // The id must go out as an int64, the type getMore requires. No batch size is given, so the
      // server chooses the size of the later batches.
      more.Append("getMore", Value::Int64(id_)).Append("collection", Value::String(coll_));
      if (base::Error err = Take(c_.CommandBytes(db_, std::move(more)))) {
        return base::Unexpected(err);
      }
    }
    return std::optional<std::span<const uint8_t>>(docs_[next_++]);
  }

 private:
  // Makes one cursor reply the current batch. A transport or command error returns before anything
  // is replaced.
  base::Error Take(base::Result<std::vector<uint8_t>> reply) {
    if (!reply) return reply.error();
    if (base::Error err = RawReplyError(*reply)) return err;
    // The reply is moved into its final place before it is taken apart, because docs_ will hold
    // views into body_. This also ends the life of the spans from the batch before, so docs_ is
    // cleared at once.
    body_ = std::move(*reply);
    docs_.clear();
    next_ = 0;
    std::optional<RawElement> cursor = Element(body_, "cursor");
    if (!cursor || cursor->type != Type::kDocument) return base::New("the reply has no cursor");
    // Reset first, so that a reply without an int64 id ends the cursor instead of repeating the
    // old one.
    id_ = 0;
    for (const RawElement& e : TopLevelElements(cursor->value)) {
      if (e.key == "id" && e.type == Type::kInt64) {
        std::memcpy(&id_, e.value.data(), 8);
      } else if ((e.key == "firstBatch" || e.key == "nextBatch") && e.type == Type::kArray) {
        for (const RawElement& d : TopLevelElements(e.value)) {
          if (d.type == Type::kDocument) docs_.push_back(d.value);
        }
      }
    }
    return nullptr;
  }

  RawClient& c_;
  std::string db_, coll_;
  std::vector<uint8_t> body_;
  // Views into body_, valid until Take replaces it.
  std::vector<std::span<const uint8_t>> docs_;
  size_t next_ = 0;
  // The server's cursor id; 0 once nothing is left to fetch.
  int64_t id_ = 0;
};

// Parses each document into one of its own, so the results outlive the cursor's buffer, at the
// price of holding them all in memory. coll is the name that getMore uses, which for
// listCollections is "$cmd.listCollections" and not a real collection. An error part way drops
// what was read so far.
base::Result<std::vector<Document>> ReadAll(RawClient& c, const std::string& db,
                                            const std::string& coll, Document command) {
  RawCursor cursor(c, db, coll);
  if (base::Error err = cursor.Open(std::move(command))) return base::Unexpected(err);
  std::vector<Document> out;
  while (true) {
    auto next = cursor.Next();
    if (!next) return base::Unexpected(next.error());
    if (!*next) return out;
    base::Result<Document> d = ParseDocument(**next);
    if (!d) return base::Unexpected(d.error());
    out.push_back(std::move(*d));
  }
}

// ---- compare ----

std::string Short(const std::string& text, size_t limit = 300) {
  // The limit applies to the text before the dots: with 300, a text of 301 bytes comes out as 300
  // bytes plus "...".
  if (text.size() <= limit) return text;
  return text.substr(0, limit) + "...";
}

std::string Json(const Document& d) { return Short(ToExtendedJson(d)); }
std::string Json(const Value& v) { return Short(ToExtendedJson(v)); }

// Applied to the lists of both clusters, so an excluded database that exists on one side alone is
// not reported as a difference.
bool IsExcluded(const std::string& db, const CompareOptions& o) {
  if (db == "admin" || db == "local" || db == "config" || db.starts_with("__qdb_internal")) {
    return true;
  }
  return std::find(o.exclude_dbs.begin(), o.exclude_dbs.end(), db) != o.exclude_dbs.end();
}

// A value with its BSON type, so that numbers of another width read as different: "int32 5",
// "int64 5", "double 5.0".
std::string Typed(const Value& v) {
  std::string_view type = v.type == Type::kInt32   ? std::string_view("int32")
                          : v.type == Type::kInt64 ? std::string_view("int64")
                                                   : TypeName(v.type);
  return fmt::format("{} {}", type, Json(v));
}

// The encoder takes whole documents, so each value is wrapped under the same key. Comparing bytes
// is stricter than comparing values: 0.0 and -0.0 differ in their sign bit.
bool SameBytes(const Value& a, const Value& b) {
  Document x, y;
  x.Append("v", a);
  y.Append("v", b);
  return EncodeDocument(x) == EncodeDocument(y);
}

// With no prefix the key stands alone, without a leading dot; array items use their index as key,
// as in "validator.0".
std::string Path(std::string_view prefix, std::string_view key) {
  return prefix.empty() ? std::string(key) : fmt::format("{}.{}", prefix, key);
}

// Declared ahead because it and DiffValues call each other for nested documents.
void DiffDocuments(std::string_view prefix, const Document& a, const Document& b, bool ignore_order,
                   std::vector<std::string>& out);

// Where two option values differ, one line per difference, each value shown with its type:
// an int32 and an int64 of one value are a difference, as they are on the wire.
void DiffValues(const std::string& path, const Value& a, const Value& b,
                std::vector<std::string>& out) {
  // Types are settled first, so the branches below can rely on both values having the same one.
  if (a.type != b.type) {
    out.push_back(fmt::format("{}: {} on A, {} on B", path, Typed(a), Typed(b)));
    return;
  }
  if (a.type == Type::kDocument) {
    DiffDocuments(path, a.doc, b.doc, false, out);
    return;
  }
  if (a.type == Type::kArray) {
    std::vector<const Value*> ia = a.Items(), ib = b.Items();
    // Arrays of unequal length are reported once as a whole. Going item by item, one item inserted
    // in front would make each later pair look different.
    if (ia.size() != ib.size()) {
      out.push_back(fmt::format("{}: {} items on A, {} on B: A {} B {}", path, ia.size(), ib.size(),
                                Json(a), Json(b)));
      return;
    }
    for (size_t i = 0; i < ia.size(); ++i)
      DiffValues(Path(path, std::to_string(i)), *ia[i], *ib[i], out);
    return;
  }
  if (!SameBytes(a, b))
    out.push_back(fmt::format("{}: {} on A, {} on B", path, Typed(a), Typed(b)));
}

// The fields of a on b and the other way round. At the top of the options the order of the
// fields is left out (options written in another order compare equal); inside a value it counts.
void DiffDocuments(std::string_view prefix, const Document& a, const Document& b, bool ignore_order,
                   std::vector<std::string>& out) {
  // Remembers how many differences there were, so that the order check below can tell whether this
  // document, at any depth, added one.
  const size_t before = out.size();
  for (const Field& f : a.fields()) {
    const Value* other = b.Get(f.key);
    if (other == nullptr) {
      out.push_back(fmt::format("{}: only on A ({})", Path(prefix, f.key), Typed(f.value)));
    } else {
      DiffValues(Path(prefix, f.key), f.value, *other, out);
    }
  }
  // The first pass compared the shared fields, so this one looks just for those that A lacks.
  for (const Field& f : b.fields()) {
    if (a.Get(f.key) == nullptr) {
      out.push_back(fmt::format("{}: only on B ({})", Path(prefix, f.key), Typed(f.value)));
    }
  }
  // Order is judged when the fields agree, since missing or changed fields already explain the
  // mismatch. For {a: 1, b: 2} against {b: 2, a: 1} both passes find nothing, and this check
  // reports it unless the order is ignored.
  if (ignore_order || out.size() != before) return;
  const bool same_order =
      std::equal(a.fields().begin(), a.fields().end(), b.fields().begin(), b.fields().end(),
                 [](const Field& x, const Field& y) { return x.key == y.key; });
  if (!same_order) {
    out.push_back(fmt::format("{}: fields in another order: A {} B {}", prefix, Json(a), Json(b)));
  }
}

// What is compared of an index: its key in order, and the properties that change what it
// does, a false flag the same as an absent one.
Document IndexShape(const Document& spec) {
  // Fields are appended in one fixed order, whatever the order in the listIndexes entry, because
  // CompareIndexes compares the encoded shapes byte by byte. A property not copied here is not
  // compared.
  Document out;
  if (const Value* key = spec.Get("key")) out.Append("key", *key);
  for (std::string_view flag : {"unique", "sparse", "hidden"}) {
    const Value* v = spec.Get(flag);
    // Stored as true whatever truthy value came, so unique: 1 and unique: true have the same
    // shape.
    if (v != nullptr && Truthy(*v)) out.Append(flag, Value::Bool(true));
  }
  for (std::string_view field : {"expireAfterSeconds", "partialFilterExpression"}) {
    // Copied with its type: expireAfterSeconds as int32 60 and as int64 60 give different bytes
    // and so count as a difference.
    if (const Value* v = spec.Get(field)) out.Append(field, *v);
  }
  return out;
}

// Holds one comparison: two clients and the options by reference, all of which must outlive it,
// and the result that the methods fill. What differs goes into the result through Differ; a
// returned error means the comparison itself could not go on. Run moves the result out, so an
// object serves one run.
class Comparer {
 public:
  Comparer(RawClient& a, RawClient& b, const CompareOptions& o) : a_(a), b_(b), o_(o) {}

  base::Result<CompareResult> Run() {
    base::Result<std::vector<std::string>> dbs_a = Databases(a_);
    if (!dbs_a) return base::Unexpected(dbs_a.error());
    base::Result<std::vector<std::string>> dbs_b = Databases(b_);
    if (!dbs_b) return base::Unexpected(dbs_b.error());
    std::vector<std::string> both = Matched(*dbs_a, *dbs_b, "database", "");
    for (const std::string& db : both) {
      if (Full()) break;
      if (base::Error err = CompareDatabase(db)) return base::Unexpected(err);
    }
    // A member is not moved implicitly on return, so without std::move the list of differences
    // would be copied.
    return std::move(result_);
  }

 private:
  // Differ appends below the limit and drops the text otherwise, so the list stops exactly at
  // max_differences. A limit of 0 would be full from the start and nothing past the names would be
  // compared.
  bool Full() const { return result_.differences.size() >= o_.max_differences; }
  void Differ(std::string text) {
    if (!Full()) result_.differences.push_back(std::move(text));
  }

  // The names on both sides; those on one side only are differences.
  std::vector<std::string> Matched(std::vector<std::string> a, std::vector<std::string> b,
                                   std::string_view what, std::string_view prefix) {
    // Both set_intersection and binary_search need sorted input. The lists are taken by value, so
    // sorting leaves the caller's order alone.
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::vector<std::string> both;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
    for (const std::string& n : a) {
      if (!std::binary_search(b.begin(), b.end(), n)) {
        Differ(fmt::format("{} {}{} is only on A", what, prefix, n));
      }
    }
    for (const std::string& n : b) {
      if (!std::binary_search(a.begin(), a.end(), n)) {
        Differ(fmt::format("{} {}{} is only on B", what, prefix, n));
      }
    }
    return both;
  }

  base::Result<std::vector<std::string>> Databases(RawClient& c) {
    Document cmd;
    // nameOnly spares the server working out the sizes, which are not used here.
    cmd.Append("listDatabases", Value::Int32(1)).Append("nameOnly", Value::Bool(true));
    base::Result<Document> r = c.Command("admin", std::move(cmd));
    if (!r) return base::Unexpected(r.error());
    if (base::Error err = ReplyError(*r)) return base::Unexpected(err);
    std::vector<std::string> out;
    const Value* list = r->Get("databases");
    if (list == nullptr) return out;
    for (const Value* d : list->Items()) {
      const Value* name = d->doc.Get("name");
      if (name != nullptr && name->type == Type::kString && !IsExcluded(name->str, o_)) {
        out.push_back(name->str);
      }
    }
    return out;
  }

  // name -> listCollections entry, system collections left out.
  base::Result<std::map<std::string, Document>> Collections(RawClient& c, const std::string& db) {
    Document cmd;
    cmd.Append("listCollections", Value::Int32(1));
    base::Result<std::vector<Document>> all = ReadAll(c, db, "$cmd.listCollections", cmd);
    if (!all) return base::Unexpected(all.error());
    std::map<std::string, Document> out;
    for (Document& d : *all) {
      const Value* name = d.Get("name");
      if (name == nullptr || name->type != Type::kString || name->str.starts_with("system.")) {
        continue;
      }
      // The name is copied out first, because name points into d and d is moved into the map in
      // the same call.
      std::string n = name->str;
      out.emplace(std::move(n), std::move(d));
    }
    return out;
  }

  // Lists both sides before comparing, so collections missing from one side are reported ahead of
  // the differences inside the shared ones.
  base::Error CompareDatabase(const std::string& db) {
    base::Result<std::map<std::string, Document>> ca = Collections(a_, db);
    if (!ca) return ca.error();
    base::Result<std::map<std::string, Document>> cb = Collections(b_, db);
    if (!cb) return cb.error();
    std::vector<std::string> na, nb;
    for (const auto& [n, d] : *ca) na.push_back(n);
    for (const auto& [n, d] : *cb) nb.push_back(n);
    for (const std::string& coll : Matched(na, nb, "collection", db + ".")) {
      if (Full()) break;
      // at() cannot throw here: Matched returns just the names found in both maps.
      if (base::Error err = CompareCollection(db, coll, ca->at(coll), cb->at(coll))) return err;
    }
    return nullptr;
  }

  // Compares type and options for every kind of entry, but sharding, indexes, counts and documents
  // for plain collections alone; a view, for one, stops after its options. A missing type counts
  // as "collection".
  base::Error CompareCollection(const std::string& db, const std::string& coll,
                                const Document& info_a, const Document& info_b) {
    std::string ns = db + "." + coll;
    const Value* type_a = info_a.Get("type");
    const Value* type_b = info_b.Get("type");
    std::string ta = type_a != nullptr ? type_a->str : "collection";
    std::string tb = type_b != nullptr ? type_b->str : "collection";
    if (ta != tb) {
      Differ(fmt::format("{}: a {} on A, a {} on B", ns, ta, tb));
      // With different types there is nothing comparable below, so the one difference stands for
      // the whole entry.
      return nullptr;
    }
    const Value* opt_a = info_a.Get("options");
    const Value* opt_b = info_b.Get("options");
    Document oa = opt_a != nullptr ? opt_a->doc : Document();
    Document ob = opt_b != nullptr ? opt_b->doc : Document();
    size_t before = result_.differences.size();
    std::vector<std::string> option_diffs;
    DiffDocuments("", oa, ob, true, option_diffs);
    if (!option_diffs.empty()) {
      std::string text;
      // All option differences of a collection are joined into one text, so they use up one place
      // of the capped list, not one each.
      for (const std::string& d : option_diffs) text += (text.empty() ? "" : "; ") + d;
      Differ(fmt::format("{}: options differ: {}", ns, Short(text, 1000)));
    }
    if (ta == "collection") {
      if (base::Error err = CompareSharding(db, coll)) return err;
      if (base::Error err = CompareIndexes(db, coll)) return err;
      if (base::Error err = CompareCounts(db, coll)) return err;
      if (base::Error err = CompareDocuments(db, coll)) return err;
    }
    // Comparing sizes is enough to see whether anything differed: CompareDatabase calls this while
    // the list has room, so the first difference found here is stored and not dropped.
    if (result_.differences.size() == before) ++result_.collections;
    return nullptr;
  }

  // The config.collections entry of a sharded collection, read through a router; none for an
  // unsharded collection or on a replica set, which has no such entries.
  static base::Result<std::optional<Document>> ShardingEntry(RawClient& c, const std::string& ns) {
    Document filter;
    filter.Append("_id", Value::String(ns));
    Document cmd;
    cmd.Append("find", Value::String("collections"))
        .Append("filter", Value::Doc(std::move(filter)));
    base::Result<std::vector<Document>> found = ReadAll(c, "config", "collections", cmd);
    if (!found) return base::Unexpected(found.error());
    if (found->empty()) return std::optional<Document>();
    // _id is unique, so the first match is the only one.
    return std::optional<Document>(std::move((*found)[0]));
  }

  // A sharded collection on A is sharded on B by the same key and uniqueness; B may shard what
  // A does not (a sync asked to). B's chunks must then hold each of its documents exactly once.
  base::Error CompareSharding(const std::string& db, const std::string& coll) {
    const std::string ns = db + "." + coll;
    base::Result<std::optional<Document>> ea = ShardingEntry(a_, ns);
    if (!ea) return ea.error();
    base::Result<std::optional<Document>> eb = ShardingEntry(b_, ns);
    if (!eb) return eb.error();
    auto key = [](const std::optional<Document>& e) {
      const Value* k = e ? e->Get("key") : nullptr;
      return k != nullptr && k->type == Type::kDocument ? k->doc : Document();
    };
    auto unique = [](const std::optional<Document>& e) {
      const Value* u = e ? e->Get("unique") : nullptr;
      return u != nullptr && Truthy(*u);
    };
    // Sharded on A alone is a difference, while sharded on B alone is accepted and goes on to the
    // chunk check.
    if (*ea && !*eb) {
      Differ(fmt::format("{}: sharded on A by {}, not sharded on B", ns, Json(key(*ea))));
      return nullptr;
    }
    if (!*eb) return nullptr;
    // Encoded keys are compared, so field order and "hashed" against 1 count. A mismatch does not
    // return: B's chunks are still checked against B's own key.
    if (*ea &&
        (EncodeDocument(key(*ea)) != EncodeDocument(key(*eb)) || unique(*ea) != unique(*eb))) {
      Differ(fmt::format("{}: sharded on A by {} (unique {}), on B by {} (unique {})", ns,
                         Json(key(*ea)), unique(*ea), Json(key(*eb)), unique(*eb)));
    }
    return CheckChunks(b_, db, coll, **eb);
  }

  // Reads each shard's own documents of db.coll (with their shard key values) through the
  // router and checks that every _id is on one shard only, inside a chunk of that shard.
  base::Error CheckChunks(RawClient& c, const std::string& db, const std::string& coll,
                          const Document& entry) {
    const std::string ns = db + "." + coll;
    const Value* uuid = entry.Get("uuid");
    const Value* key = entry.Get("key");
    if (uuid == nullptr || key == nullptr || key->type != Type::kDocument) {
      Differ(fmt::format("{}: B's sharding entry has no uuid or key: {}", ns, Json(entry)));
      return nullptr;
    }
    Document chunk_filter;
    // The chunk entries refer to their collection by uuid and not by name.
    chunk_filter.Append("uuid", *uuid);
    Document chunk_cmd;
    chunk_cmd.Append("find", Value::String("chunks"))
        .Append("filter", Value::Doc(std::move(chunk_filter)));
    base::Result<std::vector<Document>> chunks = ReadAll(c, "config", "chunks", chunk_cmd);
    if (!chunks) return chunks.error();
    Document shard_cmd;
    shard_cmd.Append("find", Value::String("shards")).Append("filter", Value::Doc(Document()));
    base::Result<std::vector<Document>> shards = ReadAll(c, "config", "shards", shard_cmd);
    if (!shards) return shards.error();
    // Each document's key value, by the pattern's field names: "$a", or its hash.
    Document project;
    // The key values are projected under the flat names k0, k1 and so on, because a pattern field
    // may be a dotted path. For {"a.b": 1, c: "hashed"} the projection is {_id: 1, k0: "$a.b", k1:
    // {$toHashedIndexKey: "$c"}}.
    project.Append("_id", Value::Int32(1));
    std::vector<std::string> names;
    for (const Field& f : key->doc.fields()) {
      std::string name = fmt::format("k{}", names.size());
      Value path = Value::String("$" + f.key);
      // Chunk bounds of a hashed field are hash values, so the document's value has to be hashed
      // too, and the server does it with its own function.
      if (f.value.type == Type::kString && f.value.str == "hashed") {
        Document hash;
        hash.Append("$toHashedIndexKey", path);
        project.Append(name, Value::Doc(std::move(hash)));
      } else {
        project.Append(name, path);
      }
      names.push_back(std::move(name));
    }
    // Encoded {_id} -> its shard. The bytes are kept as a string: g++ 12 reports a false
    // -Wstringop-overread for byte vectors compared as map keys.
    std::map<std::string, std::string> seen;
    for (const Document& shard : *shards) {
      const Value* id = shard.Get("_id");
      if (id == nullptr || id->type != Type::kString) continue;
      Document stage;
      // The projection is copied, not moved, as each shard's pipeline needs it again.
      stage.Append("$project", Value::Doc(project));
      Document to;
      to.Append("shard", *id);
      Document cmd;
      cmd.Append("aggregate", Value::String(coll))
          .Append("pipeline", Value::Array({Value::Doc(std::move(stage))}))
          .Append("cursor", Value::Doc(Document()))
          .Append("$_passthroughToShard", Value::Doc(std::move(to)));
      base::Result<std::vector<Document>> docs = ReadAll(c, db, coll, cmd);
      if (!docs) return docs.error();
      for (const Document& d : *docs) {
        const Value* doc_id = d.Get("_id");
        Document id_doc;
        id_doc.Append("_id", doc_id != nullptr ? *doc_id : Value::Null());
        const std::vector<uint8_t> encoded = EncodeDocument(id_doc);
        // emplace leaves an existing entry alone, so it->second still names the shard where this
        // _id was first seen. seen grows with each distinct _id in the collection.
        auto [it, fresh] = seen.emplace(std::string(encoded.begin(), encoded.end()), id->str);
        if (!fresh) {
          Differ(fmt::format("{}: _id {} is on B's shards {} and {}", ns,
                             Json(id_doc.fields()[0].value), it->second, id->str));
          // A second copy is reported as a duplicate and not checked against the chunks as well.
          continue;
        }
        // Rebuilds the key under the pattern's own field names and in its order, the form min and
        // max have. A field the document lacks is missing from the projection too and counts as
        // null, as it does in a shard key.
        Document at;
        size_t i = 0;
        for (const Field& f : key->doc.fields()) {
          const Value* v = d.Get(names[i++]);
          at.Append(f.key, v != nullptr ? *v : Value::Null());
        }
        const Value point = Value::Doc(at);
        bool placed = false;
        for (const Document& ch : *chunks) {
          const Value* min = ch.Get("min");
          const Value* max = ch.Get("max");
          const Value* owner = ch.Get("shard");
          if (min == nullptr || max == nullptr || owner == nullptr) continue;
          // A chunk takes in its min but not its max: with chunks 0 to 10 and 10 to 20, key 10
          // belongs to the second. The first chunk that holds the point settles the matter, so the
          // loop ends whether or not its owner is this shard.
          if (CompareValues(*min, point) <= 0 && CompareValues(point, *max) < 0) {
            placed = owner->type == Type::kString && owner->str == id->str;
            break;
          }
        }
        // Reached both when no chunk holds the key and when the chunk that does belongs to another
        // shard.
        if (!placed) {
          Differ(fmt::format("{}: _id {} on B's shard {} (key {}) lies in no chunk of that shard",
                             ns, Json(id_doc.fields()[0].value), id->str, Json(at)));
        }
      }
    }
    return nullptr;
  }

  base::Error CompareIndexes(const std::string& db, const std::string& coll) {
    std::map<std::string, Document> shapes[2];
    // Pointers, since an array cannot hold references; index 0 is A and 1 is B throughout.
    RawClient* clients[2] = {&a_, &b_};
    for (int side = 0; side < 2; ++side) {
      Document cmd;
      cmd.Append("listIndexes", Value::String(coll));
      base::Result<std::vector<Document>> all = ReadAll(*clients[side], db, coll, cmd);
      if (!all) return all.error();
      for (const Document& spec : *all) {
        const Value* name = spec.Get("name");
        if (name != nullptr && name->type == Type::kString) {
          shapes[side].emplace(name->str, IndexShape(spec));
        }
      }
    }
    std::vector<std::string> na, nb;
    for (const auto& [n, d] : shapes[0]) na.push_back(n);
    for (const auto& [n, d] : shapes[1]) nb.push_back(n);
    for (const std::string& name : Matched(na, nb, "index", db + "." + coll + ".")) {
      const Document& x = shapes[0].at(name);
      const Document& y = shapes[1].at(name);
      // Byte comparison is sound because IndexShape fixes the order of the outer fields. Inside
      // the key the order does count: {a: 1, b: 1} and {b: 1, a: 1} are different indexes.
      if (EncodeDocument(x) != EncodeDocument(y)) {
        Differ(fmt::format("{}.{}: index {} differs: A {} B {}", db, coll, name, Json(x), Json(y)));
      }
    }
    return nullptr;
  }

  // A mismatch here is a difference of its own, beside the ones that the walk over the documents
  // then lists. A reply without n leaves that side's count at 0.
  base::Error CompareCounts(const std::string& db, const std::string& coll) {
    int64_t counts[2] = {0, 0};
    RawClient* clients[2] = {&a_, &b_};
    for (int side = 0; side < 2; ++side) {
      Document cmd;
      cmd.Append("count", Value::String(coll));
      base::Result<Document> r = clients[side]->Command(db, std::move(cmd));
      if (!r) return r.error();
      if (base::Error err = ReplyError(*r)) return err;
      const Value* n = r->Get("n");
      if (n != nullptr) n->AsInt64(&counts[side]);
    }
    if (counts[0] != counts[1]) {
      Differ(fmt::format("{}.{}: count {} on A, {} on B", db, coll, counts[0], counts[1]));
    }
    return nullptr;
  }

  // CompareDocuments merges the two streams, which works only if both arrive in ascending _id
  // order. The batch size covers the first batch; RawCursor leaves the later ones to the server.
  static Document SortedFind(const std::string& coll) {
    Document sort;
    sort.Append("_id", Value::Int32(1));
    Document cmd;
    cmd.Append("find", Value::String(coll))
        .Append("filter", Value::Doc(Document()))
        .Append("sort", Value::Doc(std::move(sort)))
        .Append("batchSize", Value::Int32(2000));
    return cmd;
  }

  // Takes the _id out of the raw bytes without parsing the whole document, as this runs for every
  // document read. A document without one gets null.
  static Value IdOf(std::span<const uint8_t> doc) {
    std::optional<TopLevelElement> id = FindTopLevel(doc, "_id");
    return id ? std::move(id->value) : Value::Null();
  }

  // Parsing is for display alone. A document that cannot be parsed is shown as unreadable and does
  // not end the comparison.
  static std::string DocJson(std::span<const uint8_t> bytes) {
    base::Result<Document> d = ParseDocument(bytes);
    return d ? Json(*d) : std::string("<unreadable>");
  }

  // Walks both collections in _id order side by side.
  base::Error CompareDocuments(const std::string& db, const std::string& coll) {
    // A merge of two sorted streams. With _ids 1, 2, 4 on A and 2, 3, 4 on B: 1 is only on A and A
    // moves on, 2 matches and both move, 3 is only on B and B moves on, 4 matches. If the matching
    // pairs have the same bytes, equal ends at 2.
    std::string ns = db + "." + coll;
    RawCursor ca(a_, db, coll), cb(b_, db, coll);
    if (base::Error err = ca.Open(SortedFind(coll))) return err;
    if (base::Error err = cb.Open(SortedFind(coll))) return err;
    auto na = ca.Next();
    if (!na) return na.error();
    auto nb = cb.Next();
    if (!nb) return nb.error();
    int64_t equal = 0;
    bool differs = false;
    while ((*na || *nb) && !Full()) {
      int order = 0;
      Value ida, idb;
      if (*na) ida = IdOf(**na);
      if (*nb) idb = IdOf(**nb);
      // A side that has ended counts as larger than anything, so the other side's remaining
      // documents are each reported and the loop still advances.
      if (!*na) {
        order = 1;
      } else if (!*nb) {
        order = -1;
      } else {
        order = CompareValues(ida, idb);
      }
      if (order < 0) {
        Differ(fmt::format("{}: _id {} is only on A", ns, Json(ida)));
        differs = true;
      } else if (order > 0) {
        Differ(fmt::format("{}: _id {} is only on B", ns, Json(idb)));
        differs = true;
      } else if ((*na)->size() != (*nb)->size() ||
                 std::memcmp((*na)->data(), (*nb)->data(), (*na)->size()) != 0) {
        // Same _id but other bytes. Another field order or number type is enough, even where the
        // values would compare equal.
        Differ(fmt::format("{}: _id {} differs: A {} B {}", ns, Json(ida), DocJson(**na),
                           DocJson(**nb)));
        differs = true;
      } else {
        ++equal;
      }
      // Advancing comes after the reports, because Next may replace the buffer that the current
      // spans view. The side with the smaller _id moves; on 0 both conditions hold and both move.
      if (order <= 0) {
        na = ca.Next();
        if (!na) return na.error();
      }
      if (order >= 0) {
        nb = cb.Next();
        if (!nb) return nb.error();
      }
    }
    (void)differs;
    // Matching documents are added even when others in the collection differ.
    result_.documents += equal;
    return nullptr;
  }

  RawClient& a_;
  RawClient& b_;
  const CompareOptions& o_;
  CompareResult result_;
};

std::string ErrorLine(std::string_view mode, const base::Error& err) {
  return fmt::format("quarro-testd {}: {}\n", mode, err.Message());
}

}  // namespace

// Accepts "PORT" or "HOST:PORT" and, from a comma-separated list, uses the first entry:
// "localhost:27017,localhost:27018" gives 27017. Port 0 and numbers past 65535 are refused, and so
// is ":27017", whose empty host is not a local name.
base::Result<uint16_t> ParseToolAddress(std::string_view address) {
  std::string_view first = address.substr(0, address.find(','));
  std::string_view port_text = first;
  if (size_t colon = first.rfind(':'); colon != std::string_view::npos) {
    std::string_view host = first.substr(0, colon);
    // RawClient::Connect is given a port and no host, so another host has to be refused here, or
    // the tool would quietly reach a local server instead.
    if (host != "127.0.0.1" && host != "localhost") {
      return base::Unexpected(base::New(
          fmt::format("{} is not on this host: the tools connect to 127.0.0.1 only", first)));
    }
    port_text = first.substr(colon + 1);
  }
  uint16_t port = 0;
  if (!ParseNumber(port_text, &port) || port == 0) {
    return base::Unexpected(base::New(fmt::format("{} is no PORT or HOST:PORT", address)));
  }
  return port;
}

// An empty user means no login. When login fails the connection is dropped and the error returned,
// so a caller never gets a client that was meant to be logged in but is not.
base::Result<RawClient> ConnectTool(const ToolTarget& target) {
  base::Result<RawClient> c = RawClient::Connect(target.port);
  if (!c) return c;
  if (!target.user.empty()) {
    if (base::Error err = Authenticate(*c, target)) return base::Unexpected(err);
  }
  return c;
}

// Differences are part of a successful result. An error means a read or command failed, and what
// was found until then is lost with the Comparer.
base::Result<CompareResult> CompareClusters(RawClient& a, RawClient& b,
                                            const CompareOptions& options) {
  return Comparer(a, b, options).Run();
}

// Returns 0 when the command succeeded, 1 when the connection, the command or one of its writes
// failed, and 2 for input refused before connecting. out receives just the reply of a command with
// ok: 1; a failed command's reply goes to err after the message.
int RunClientTool(const std::vector<std::string>& args, std::string& out, std::string& err) {
  Words w = SplitWords(args, {"--db", "--user", "--passwordFile", "--timeoutMS"}, {"--canonical"});
  if (!w.error.empty() || w.positional.size() != 2) {
    err += w.error.empty() ? std::string(kClientUsage) : "quarro-testd client: " + w.error + "\n";
    return 2;
  }
  ToolTarget target;
  base::Result<uint16_t> port = ParseToolAddress(w.positional[0]);
  if (!port) {
    err += ErrorLine("client", port.error());
    return 2;
  }
  target.port = *port;
  if (base::Error e = ReadCredentials(w, "--user", "--passwordFile", "QUARRO_TESTD_PASSWORD",
                                      nullptr, target)) {
    err += ErrorLine("client", e);
    return 2;
  }
  // Ten minutes. It bounds the command itself; connecting and logging in are not given it.
  int64_t timeout_ms = 600000;
  if (auto t = Flag(w, "--timeoutMS"); t && (!ParseNumber(*t, &timeout_ms) || timeout_ms <= 0)) {
    err += "quarro-testd client: --timeoutMS takes a positive number\n";
    return 2;
  }
  base::Result<Document> command = ParseExtendedJson(w.positional[1]);
  if (!command) {
    err += ErrorLine("client", command.error());
    return 2;
  }
  // The first field names the command, so an empty document has nothing to run.
  if (command->empty()) {
    err += "quarro-testd client: the command is an empty document\n";
    return 2;
  }
  std::string db = Flag(w, "--db").value_or("admin");
  // A $db inside the command wins over --db. It is taken out of the document because CommandBytes
  // gets the database as an argument of its own.
  if (const Value* d = command->Get("$db"); d != nullptr) {
    if (d->type != Type::kString) {
      err += "quarro-testd client: $db must be a string\n";
      return 2;
    }
    db = d->str;
    command->Remove("$db");
  }
  base::Result<RawClient> c = ConnectTool(target);
  if (!c) {
    err += ErrorLine("client", c.error());
    return 1;
  }
  base::Result<std::vector<uint8_t>> body =
      c->CommandBytes(db, std::move(*command), std::chrono::milliseconds(timeout_ms));
  if (!body) {
    err += ErrorLine("client", body.error());
    return 1;
  }
  base::Result<Document> reply = ParseDocument(*body);
  if (!reply) {
    err += ErrorLine("client", reply.error());
    return 1;
  }
  std::string text = ToExtendedJson(*reply, Flag(w, "--canonical").has_value()) + "\n";
  if (base::Error e = ReplyError(*reply)) {
    // The code is a property of CommandError, so the general error is cast back; 0 stands in if
    // the cast fails.
    const CommandError* ce = base::As<CommandError>(e);
    err += fmt::format("quarro-testd client: command failed with code {}: {}\n",
                       ce != nullptr ? ce->code() : 0, e.Message());
    err += text;
    return 1;
  }
  out += text;
  // Failed writes are reported inside a reply that still has ok: 1. The reply is therefore already
  // in out, but the exit code must be 1 for a script to notice.
  for (std::string_view field : {"writeErrors", "writeConcernError"}) {
    if (reply->Get(field) != nullptr) {
      err += fmt::format("quarro-testd client: the reply has {}\n", field);
      return 1;
    }
  }
  return 0;
}

// Returns 0 only if nothing differs, 1 for differences as well as for failed connections or reads,
// and 2 for bad arguments. Differences go to out, failures to err.
int RunCompareTool(const std::vector<std::string>& args, std::string& out, std::string& err) {
  Words w = SplitWords(
      args,
      {"--excludeDb", "--user", "--passwordFile", "--user2", "--passwordFile2", "--maxDifferences"},
      {});
  if (!w.error.empty() || w.positional.size() != 2) {
    err += w.error.empty() ? std::string(kCompareUsage) : "quarro-testd compare: " + w.error + "\n";
    return 2;
  }
  ToolTarget targets[2];
  for (int i = 0; i < 2; ++i) {
    base::Result<uint16_t> port = ParseToolAddress(w.positional[i]);
    if (!port) {
      err += ErrorLine("compare", port.error());
      return 2;
    }
    targets[i].port = *port;
  }
  if (base::Error e = ReadCredentials(w, "--user", "--passwordFile", "QUARRO_TESTD_PASSWORD",
                                      nullptr, targets[0])) {
    err += ErrorLine("compare", e);
    return 2;
  }
  // Must follow the call for the first target, whose finished credentials are the fallback here:
  // with --user alone, both clusters get the same login.
  if (base::Error e = ReadCredentials(w, "--user2", "--passwordFile2", "QUARRO_TESTD_PASSWORD2",
                                      &targets[0], targets[1])) {
    err += ErrorLine("compare", e);
    return 2;
  }
  CompareOptions options;
  // Goes over each --excludeDb given; with none the range is empty.
  auto [lo, hi] = w.flags.equal_range("--excludeDb");
  for (auto it = lo; it != hi; ++it) options.exclude_dbs.push_back(it->second);
  // Without the flag the default in CompareOptions stays. Zero is refused, because the list would
  // count as full before anything was compared.
  if (auto m = Flag(w, "--maxDifferences");
      m && (!ParseNumber(*m, &options.max_differences) || options.max_differences == 0)) {
    err += "quarro-testd compare: --maxDifferences takes a positive number\n";
    return 2;
  }
  base::Result<RawClient> a = ConnectTool(targets[0]);
  if (!a) {
    // Both sides can fail with the same text, so the error is wrapped with the cluster it came
    // from.
    err += ErrorLine("compare", base::Wrap(a.error(), "cluster A"));
    return 1;
  }
  base::Result<RawClient> b = ConnectTool(targets[1]);
  if (!b) {
    err += ErrorLine("compare", base::Wrap(b.error(), "cluster B"));
    return 1;
  }
  base::Result<CompareResult> r = CompareClusters(*a, *b, options);
  if (!r) {
    err += ErrorLine("compare", r.error());
    return 1;
  }
  if (!r->differences.empty()) {
    for (const std::string& d : r->differences) out += "difference: " + d + "\n";
    // A list that reached the limit may not be complete, so the summary says "shown" and notes the
    // stop instead of giving a total.
    out += fmt::format(
        "not equal: {} difference(s) shown{}\n", r->differences.size(),
        r->differences.size() >= options.max_differences ? " (the comparison stopped there)" : "");
    return 1;
  }
  out +=
      fmt::format("verified: {} collections, {} documents equal\n", r->collections, r->documents);
  return 0;
}

}  // namespace testcluster
