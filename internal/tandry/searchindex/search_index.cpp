/*
 * Moves search indexes between three shapes: documents a cluster lists, SearchIndex values in
 * memory, and BaselineIndex documents stored on the destination. List and ReadBaseline share one
 * path: inside a retried callback they open a cursor, and Drain copies each document and hands it
 * to a decoder. PlanDestinationCreatesForNamespace then sets the baseline against the existing
 * indexes by name and uses Equivalent to tell a match from a conflict. That comparison rests on
 * DocumentsEqual and ValuesEqual, which call each other down through the nesting. Failures come
 * back as values, either base errors or labeled errors, and a failed read returns no partial list.
 */
#include "internal/tandry/searchindex/search_index.h"

#include <algorithm>
#include <map>
#include <memory>

#include "base/format.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bson/value.h"
#include "quarro-driver/quarro/search_index_view.h"
#include "shared/labelederror/builder.h"
#include "shared/labelederror/label.h"

namespace tandry::searchindex {

namespace bson = quarro::bson;
namespace lbl = shared::labelederror;

namespace {

// Declared ahead because DocumentsEqual calls it and it calls DocumentsEqual for embedded
// documents.
bool ValuesEqual(const bson::RawValue& a, const bson::RawValue& b);

// The fields of doc by key; nullopt when doc does not read as a document or repeats a key.
std::optional<std::map<std::string, bson::RawValue>> FieldsOf(const bson::Raw& doc) {
  std::map<std::string, bson::RawValue> out;
  // Must come before Validate: zero bytes are not a valid BSON document, yet a missing definition
  // has to compare equal to {}.
  if (doc.empty()) return out;
  // Validate returns an error when the bytes are malformed, so a true result here means failure.
  if (doc.Validate()) return std::nullopt;
  base::Result<std::vector<bson::RawElement>> elems = doc.Elements();
  if (!elems) return std::nullopt;
  for (const bson::RawElement& e : *elems) {
    base::Result<std::string> key = e.KeyErr();
    base::Result<bson::RawValue> value = e.ValueErr();
    if (!key || !value) return std::nullopt;
    // emplace leaves the first value in place and reports false for a repeated key. Without this
    // check the map would hide the second value, and two different documents could compare equal.
    if (!out.emplace(*key, *value).second) return std::nullopt;
  }
  return out;
}

bool DocumentsEqual(const bson::Raw& a, const bson::Raw& b) {
  auto fa = FieldsOf(a);
  auto fb = FieldsOf(b);
  // Keys are unique on both sides, so equal sizes plus every key of a found in b means the key
  // sets are the same. {a:1} against {a:1, b:1} stops here with sizes 1 and 2; without the size
  // check the extra b would go unnoticed in one direction.
  if (!fa || !fb || fa->size() != fb->size()) return false;
  for (const auto& [key, va] : *fa) {
    auto it = fb->find(key);
    if (it == fb->end() || !ValuesEqual(va, it->second)) return false;
  }
  return true;
}

bool ValuesEqual(const bson::RawValue& a, const bson::RawValue& b) {
  // Types are compared before values, so an int32 1 and an int64 1 are different.
  if (a.Type() != b.Type()) return false;
  // Embedded documents go back through DocumentsEqual rather than a byte comparison, which is what
  // makes field order irrelevant below the top level.
  if (std::optional<bson::Raw> da = a.DocumentOK()) {
    std::optional<bson::Raw> db = b.DocumentOK();
    return db && DocumentsEqual(*da, *db);
  }
  if (std::optional<bson::RawArray> aa = a.ArrayOK()) {
    std::optional<bson::RawArray> ab = b.ArrayOK();
    if (!ab) return false;
    base::Result<std::vector<bson::RawValue>> va = aa->Values();
    base::Result<std::vector<bson::RawValue>> vb = ab->Values();
    if (!va || !vb || va->size() != vb->size()) return false;
    // Elements are paired by position, so ["a","b"] and ["b","a"] differ at index 0. A document
    // inside an array still ignores its own field order, because each pair recurses.
    for (size_t i = 0; i < va->size(); ++i) {
      if (!ValuesEqual((*va)[i], (*vb)[i])) return false;
    }
    return true;
  }
  return a.Equal(b);
}

std::string NsText(const Namespace& ns) { return ns.Database + "." + ns.Collection; }

// The string at key; absent is empty, another type an error.
base::Result<std::string> StringField(const bson::Raw& doc, std::string_view key) {
  bson::RawValue v = doc.Lookup(key);
  if (v.IsZero()) return std::string();
  std::optional<std::string> s = v.StringValueOK();
  if (!s) return std::unexpected(base::New(base::Sprintf("field %q is not a string", key)));
  return *s;
}

// The document at key; absent is the empty Raw.
base::Result<bson::Raw> DocumentField(const bson::Raw& doc, std::string_view key) {
  bson::RawValue v = doc.Lookup(key);
  if (v.IsZero()) return bson::Raw();
  std::optional<bson::Raw> d = v.DocumentOK();
  if (!d) return std::unexpected(base::New(base::Sprintf("field %q is not a document", key)));
  return *d;
}

// A copy of doc that outlives the cursor it came from.
bson::Raw Own(const bson::Raw& doc) {
  // Builds a new vector from the bytes, so the result shares no storage with the cursor's buffer.
  return bson::Raw(bson::SharedBytes(std::vector<uint8_t>(doc.bytes().begin(), doc.bytes().end())));
}

// Reads every document of cursor through decode.
template <class T, class F>
base::Error Drain(const tdcontext::C& ctx, quarro::Cursor& cursor, std::vector<T>& out, F&& decode,
                  bool& decode_failed) {
  // Next returns false both at the end of the results and on a failure; the cursor.Err() after the
  // loop tells the two apart.
  while (cursor.Next(ctx)) {
    const bson::Raw doc(bson::SharedBytes(cursor.CurrentBuffer(), cursor.Current));
    // The copy is made before decoding because a decoded item may keep a part of the document,
    // such as its definition, after the cursor has moved on.
    base::Result<T> item = decode(Own(doc));
    if (!item) {
      // Tells the caller that the error came from the decoder and not from the cursor, which
      // decides the wording of the final message. Items decoded earlier stay in out, so the caller
      // has to discard them.
      decode_failed = true;
      return item.error();
    }
    out.push_back(std::move(*item));
  }
  return cursor.Err();
}

}  // namespace

bool DefinitionsEqual(const bson::Raw& a, const bson::Raw& b) { return DocumentsEqual(a, b); }

// Ns, ID, Status and Queryable take no part, so an index on the source and its counterpart on the
// destination can match although their ids differ. The cheap string comparisons run before the
// definitions are parsed.
bool SearchIndex::Equivalent(const SearchIndex& other) const {
  return Name == other.Name && Type == other.Type &&
         DefinitionsEqual(LatestDefinition, other.LatestDefinition);
}

// Status stays empty, so IsReady() is false on the result; it describes an index to be created,
// not one that a cluster reported.
SearchIndex BaselineIndex::ToSearchIndex() const {
  SearchIndex s;
  s.Ns = {DBName, CollName};
  s.ID = ID;
  s.Name = IndexName;
  s.Type = Type;
  s.LatestDefinition = LatestDefinition;
  return s;
}

base::Result<bson::Raw> BaselineIndex::Marshal() const {
  bson::D d{{"_id", ID},
            {"dbName", DBName},
            {"collName", CollName},
            {"indexName", IndexName},
            {"type", Type}};
  // An empty Raw holds no bytes to embed, so {} is written in its place. Read back, it is a real
  // empty document, which DefinitionsEqual treats as equal to the empty Raw.
  if (LatestDefinition.empty()) {
    d.push_back({"latestDefinition", bson::D{}});
  } else {
    d.push_back({"latestDefinition", bson::Value::Of(LatestDefinition)});
  }
  base::Result<std::vector<uint8_t>> bytes = bson::Marshal(d);
  if (!bytes) return std::unexpected(bytes.error());
  return bson::Raw(bson::SharedBytes(std::move(*bytes)));
}

base::Result<SearchIndex> DecodeSearchIndex(const bson::Raw& doc, const Namespace& ns) {
  SearchIndex s;
  s.Ns = ns;
  // Each key is paired with a pointer to the member of s that receives it. An absent key leaves an
  // empty string, while a value of another type ends the decoding with an error that names the
  // key.
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"id", &s.ID},
                            {"name", &s.Name},
                            {"type", &s.Type},
                            {"status", &s.Status}}) {
    base::Result<std::string> v = StringField(doc, key);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  // Covers both an absent and an empty type. DecodeBaselineIndex has no such default and keeps the
  // stored type as it is.
  if (s.Type.empty()) s.Type = std::string(kDefaultType);
  bson::RawValue q = doc.Lookup("queryable");
  if (!q.IsZero()) {
    std::optional<bool> b = q.BooleanOK();
    if (!b) return std::unexpected(base::New("field \"queryable\" is not a boolean"));
    s.Queryable = *b;
  }
  base::Result<bson::Raw> def = DocumentField(doc, "latestDefinition");
  if (!def) return std::unexpected(def.error());
  s.LatestDefinition = std::move(*def);
  return s;
}

base::Result<BaselineIndex> DecodeBaselineIndex(const bson::Raw& doc) {
  BaselineIndex b;
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"_id", &b.ID},
                            {"dbName", &b.DBName},
                            {"collName", &b.CollName},
                            {"indexName", &b.IndexName},
                            {"type", &b.Type}}) {
    base::Result<std::string> v = StringField(doc, key);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  base::Result<bson::Raw> def = DocumentField(doc, "latestDefinition");
  if (!def) return std::unexpected(def.error());
  b.LatestDefinition = std::move(*def);
  return b;
}

std::pair<std::vector<SearchIndex>, LabeledError> List(const tdcontext::C& ctx,
                                                       const util::dbtypes::UnsafeCollection& coll,
                                                       const retry::Retryer<>& retryer) {
  const Namespace ns{coll.UnsafeDatabase()->Name(), coll.Name()};
  const std::string ns_text = NsText(ns);
  std::vector<SearchIndex> out;
  LabeledError err = retryer.RunForTransientErrorsOnly(
      ctx, base::Sprintf("Listing search indexes for %#q", ns_text),
      [&](const tdcontext::C& c, retry::State&) -> LabeledError {
        // The retryer may run this callback again after a failure partway through. Without the
        // clear, an attempt that read 2 indexes before failing and a second that read all 3 would
        // leave 5.
        out.clear();
        const quarro::SearchIndexView view = coll.collection().Clone().SearchIndexes();
        base::Result<std::unique_ptr<quarro::Cursor>> cursor = view.List(c);
        if (!cursor) {
          return lbl::NewFromErrorWithMsgf(cursor.error(), "listing search indexes for %#q",
                                           ns_text);
        }
        bool decode_failed = false;
        base::Error e = Drain<SearchIndex>(
            c, **cursor, out, [&](const bson::Raw& d) { return DecodeSearchIndex(d, ns); },
            decode_failed);
        (void)(*cursor)->Close(base::Context());
        // Only the error from Drain decides the outcome; the result of Close is ignored. Close
        // gets its own context, so a cancelled c does not carry over to it.
        if (!e) return nullptr;
        return lbl::NewFromErrorWithMsgf(
            e, decode_failed ? "decoding search indexes for %#q" : "listing search indexes for %#q",
            ns_text);
      });
  // out may hold items from the last failed attempt, so an empty list is returned with the error.
  if (err) return {{}, err};
  return {std::move(out), nullptr};
}

// Makes a single attempt without a retryer, so a transient error goes straight back to the caller,
// as does the server's error for a name already in use.
LabeledError Create(const tdcontext::C& ctx, const util::dbtypes::UnsafeCollection& coll,
                    const SearchIndex& index) {
  quarro::options::SearchIndexesOptionsBuilder opts;
  opts.SetName(index.Name);
  // With no type the option is left unset and the choice falls to the server.
  if (!index.Type.empty()) opts.SetType(index.Type);
  quarro::SearchIndexModel model{.Definition = index.LatestDefinition.empty()
                                                   ? bson::Value(bson::D{})
                                                   : bson::Value::Of(index.LatestDefinition),
                                 .Options = std::move(opts)};
  base::Result<std::string> name = coll.collection().Clone().SearchIndexes().CreateOne(ctx, model);
  if (!name) return lbl::NewFromError(name.error());
  return nullptr;
}

std::pair<std::vector<BaselineIndex>, LabeledError> ReadBaseline(
    const tdcontext::C& ctx, const util::dbtypes::UnsafeCollection& coll,
    const retry::Retryer<>& retryer) {
  std::vector<BaselineIndex> out;
  LabeledError err = retryer.RunForTransientErrorsOnly(
      ctx, "Reading search index baseline",
      [&](const tdcontext::C& c, retry::State&) -> LabeledError {
        out.clear();
        // The empty filter matches every document of the collection.
        auto [cursor, ferr] = coll.Find(c, base::reflect::Value::OfConst(bson::D{}));
        if (ferr) return lbl::Wrap(ferr, "reading search index baseline");
        bool decode_failed = false;
        base::Error e = Drain<BaselineIndex>(c, *cursor, out, DecodeBaselineIndex, decode_failed);
        (void)cursor->Close(base::Context());
        if (!e) return nullptr;
        return lbl::NewFromErrorWithMsg(
            e, decode_failed ? "decoding search index baseline" : "reading search index baseline");
      });
  if (err) return {{}, err};
  return {std::move(out), nullptr};
}

LabeledError ValidateReady(const std::vector<SearchIndex>& indexes) {
  for (const SearchIndex& s : indexes) {
    // Status has to equal kReadyStatus exactly, so an index listed without a status is refused
    // too. Queryable is not consulted.
    if (s.IsReady()) continue;
    return lbl::NewBuilder(
               base::Sprintf("source search index %#q on %#q is in state %q, but must be %q "
                             "before migration can start",
                             s.Name, NsText(s.Ns), s.Status, kReadyStatus))
        .WithNamespace(s.Ns.Database, s.Ns.Collection)
        .WithLabels(lbl::kUnsupportedOperationOnSourceError)
        .Build();
  }
  return nullptr;
}

// Each baseline entry ends in one of three ways: its name is absent and it is created, its name is
// present and equivalent and nothing is done, or it is present but different and becomes a
// conflict. Indexes found only in existing are left out of the result.
std::tuple<std::vector<SearchIndex>, std::vector<SearchIndexConflict>, LabeledError>
PlanDestinationCreatesForNamespace(const Namespace& ns, const std::vector<BaselineIndex>& baseline,
                                   const std::vector<SearchIndex>& existing) {
  std::map<std::string, const SearchIndex*> by_name;
  // The map holds pointers into existing, which must not change while the plan is built. If a name
  // occurs twice, emplace keeps the first.
  for (const SearchIndex& s : existing) by_name.emplace(s.Name, &s);
  std::vector<SearchIndex> creates;
  std::vector<SearchIndexConflict> conflicts;
  for (const BaselineIndex& b : baseline) {
    SearchIndex want = b.ToSearchIndex();
    // One foreign entry discards the whole plan, including creates already gathered, so a caller
    // must pass only the baseline entries of ns.
    if (want.Ns != ns) {
      return {{},
              {},
              lbl::NewBuilder(base::Sprintf("baseline entry on %#q was planned for %#q",
                                            NsText(want.Ns), NsText(ns)))
                  .WithLabels(lbl::kInvariantError)
                  .Build()};
    }
    auto it = by_name.find(want.Name);
    if (it == by_name.end()) {
      creates.push_back(std::move(want));
    } else if (!it->second->Equivalent(want)) {
      conflicts.push_back({ns, want.Name});
    }
  }
  return {std::move(creates), std::move(conflicts), nullptr};
}

// Takes the vector by value so that sorting leaves the caller's order alone. An error is built
// even from an empty vector, so call it only when there are conflicts.
LabeledError ConflictError(std::vector<SearchIndexConflict> conflicts) {
  // Sorting makes the message independent of the order in which namespaces were planned: z on b.x,
  // q on a.y and a on b.x come out as q, a, z.
  std::sort(conflicts.begin(), conflicts.end(), [](const auto& a, const auto& b) {
    const std::string na = NsText(a.Ns);
    const std::string nb = NsText(b.Ns);
    if (na != nb) return na < nb;
    return a.IndexName < b.IndexName;
  });
  std::string list;
  for (const SearchIndexConflict& c : conflicts) {
    if (!list.empty()) list += ", ";
    list += base::Sprintf("%#q on %#q", c.IndexName, NsText(c.Ns));
  }
  return lbl::NewBuilder(base::Sprintf("cannot reconcile destination Search Indexes that exist "
                                       "with a different type or definition than the source "
                                       "baseline: %s",
                                       list))
      .WithLabels(lbl::kUnsupportedTandryOperationError, lbl::kNonTransientError)
      .Build();
}

}  // namespace tandry::searchindex
