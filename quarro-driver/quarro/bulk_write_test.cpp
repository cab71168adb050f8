// The collection bulk write against the test cluster: how models become commands, how counts,
// upserted ids and write errors map back to the caller's positions, where ordered and unordered
// writes stop, which error wins, and unacknowledged writes.

#include <gtest/gtest.h>

#include "base/reflect/value.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/quarro/client_for_test.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/marshal.h"

namespace quarro {
namespace bulk_write_test {

using testing::Sent;
namespace bc = bsoncore;
namespace tc = testcluster;
using tc::Arr;
using tc::I;
using tc::Obj;
using tc::S;
using Models = quarro::Collection::WriteModels;

bson::D Doc(std::initializer_list<bson::E> elems) { return bson::D(elems); }
bson::D ID(int32_t id) { return Doc({{"_id", id}}); }
// Sets a field the seeded documents lack, so a first match also counts as a modification.
const bson::D kSet = Doc({{"$set", Doc({{"a", 1}})}});

// The document holds nothing but its _id. Inserting an id that is already stored is how these
// tests provoke a write error.
std::shared_ptr<const WriteModel> InsertModel(int32_t id) {
  auto m = std::make_shared<InsertOneModel>();
  m->SetDocument(ID(id));
  return m;
}
// Upsert is left unset unless asked for, so the default path is tested with no value at all and
// not with an explicit false.
std::shared_ptr<const WriteModel> UpdateOneModelOf(int32_t id, bool upsert = false) {
  auto m = std::make_shared<UpdateOneModel>();
  m->SetFilter(ID(id)).SetUpdate(kSet);
  if (upsert) m->SetUpsert(true);
  return m;
}
// The replacement has no dollar operators, and the model falls into the same kind as an
// update-one.
std::shared_ptr<const WriteModel> ReplaceOneModelOf(int32_t id) {
  auto m = std::make_shared<ReplaceOneModel>();
  m->SetFilter(ID(id)).SetReplacement(Doc({{"r", 1}}));
  return m;
}
std::shared_ptr<const WriteModel> UpdateManyModelOf(bson::D filter) {
  auto m = std::make_shared<UpdateManyModel>();
  m->SetFilter(std::move(filter)).SetUpdate(kSet);
  return m;
}
std::shared_ptr<const WriteModel> DeleteOneModelOf(int32_t id) {
  auto m = std::make_shared<DeleteOneModel>();
  m->SetFilter(ID(id));
  return m;
}
std::shared_ptr<const WriteModel> DeleteManyModelOf(bson::D filter) {
  auto m = std::make_shared<DeleteManyModel>();
  m->SetFilter(std::move(filter));
  return m;
}

// Gives -1 for an id that isn't an int32. The tests use positive ids, so -1 can't pass for an
// expected one.
int64_t IntIDOf(const bson::Value& v) {
  if (const auto* i = v.As<int32_t>()) return *i;
  return -1;
}

// Records the write commands in the order they were sent, as "name:statements", and whether
// each carried a session.
class OrderRecorder {
 public:
  OrderRecorder() : monitor_(std::make_shared<event::CommandMonitor>()) {
    // The callback captures this, so the recorder must stay at the same address for as long as a
    // client can call the monitor.
    monitor_->Started = [this](const base::Context&, const event::CommandStartedEvent& e) {
      // Other commands on the client are ignored, so the log compares exactly with the expected
      // list of writes.
      if (e.CommandName != "insert" && e.CommandName != "update" && e.CommandName != "delete") {
        return;
      }
      const bc::Document cmd(e.Command);
      size_t n = 0;
      // Each of the three commands keeps its statements under a different key. A command with two
      // inserted documents is logged as "insert:2".
      for (const char* key : {"documents", "updates", "deletes"}) {
        if (auto v = cmd.LookupErr(key)) {
          if (auto values = v->Array().Values()) n = values->size();
        }
      }
      // Taken after the parsing and held for both appends, so the log and the commands stay in
      // step.
      base::MutexLock lock(mu_);
      log_.push_back(e.CommandName + ":" + std::to_string(n));
      commands_.push_back(e.Command);
    };
  }
  std::shared_ptr<event::CommandMonitor> monitor() const { return monitor_; }
  // Empties both lists, so the next check sees only what was sent after this call.
  std::vector<std::string> Take() {
    base::MutexLock lock(mu_);
    commands_.clear();
    return std::exchange(log_, {});
  }
  // Returns a copy and leaves the recorder as it was. A test that needs the raw commands must call
  // this before Take, which discards them.
  std::vector<std::vector<uint8_t>> Commands() {
    base::MutexLock lock(mu_);
    return commands_;
  }

 private:
  std::shared_ptr<event::CommandMonitor> monitor_;
  base::Mutex mu_;
  std::vector<std::string> log_ GUARDED_BY(mu_);
  std::vector<std::vector<uint8_t>> commands_ GUARDED_BY(mu_);
};

class BulkWrite : public testing::ClientFixture {
 protected:
  // The monitor has to be in the options before Start, since that is where the client gets them.
  void SetUp() override {
    auto extra = options::Client();
    extra->SetMonitor(order_.monitor());
    Start("rs", 1, extra);
  }
  quarro::Collection Coll(quarro::Collection::Builders opts = {}) {
    return client_->Database("db").Collection("c", std::move(opts));
  }
  // Takes the record of its own insert off the recorder, so tests compare only the commands they
  // send themselves. A failed ASSERT here leaves this helper but not the calling test.
  void Seed(std::vector<int32_t> ids) {
    std::vector<bson::D> docs;
    for (int32_t id : ids) docs.push_back(ID(id));
    ASSERT_FALSE(Coll().InsertMany(base::Context(), docs).err);
    (void)order_.Take();
  }
  // Arms the server's failCommand fail point for one matching command: times 1 means that the next
  // one fails and later ones go through. The fields of extra say how it fails and are merged into
  // data beside failCommands.
  void FailNext(const char* command, tc::Document extra) {
    tc::Document data = tc::D({{"failCommands", Arr({S(command)})}});
    for (tc::Field& f : extra.fields()) data.Append(f.key, f.value);
    Admin(tc::D({{"configureFailPoint", S("failCommand")},
                 {"mode", Obj({{"times", I(1)}})},
                 {"data", tc::Value::Doc(std::move(data))}}));
  }
  WriteReturn<BulkWriteResult> Run(const Models& models, bool ordered = true) {
    // A named local because BulkWrite takes the builders by pointer; it has to live until the call
    // returns.
    auto opts = options::BulkWrite().SetOrdered(ordered);
    return Coll().BulkWrite(base::Context(), models, {&opts});
  }

  OrderRecorder order_;
};

TEST_F(BulkWrite, BatchesByKind) {
  struct Case {
    const char* name;
    bool ordered;
    Models models;
    std::vector<std::string> commands;
  };
  // Both cases run against one collection, so the second uses ids 4 to 6; documents 2 and 3 are
  // still there from the first.
  const Case cases[] = {
      {"ordered: runs of one kind, update-one and replace-one together",
       true,
       {InsertModel(1), InsertModel(2), UpdateOneModelOf(1), ReplaceOneModelOf(2),
        DeleteOneModelOf(1), InsertModel(3)},
       {"insert:2", "update:2", "delete:1", "insert:1"}},
      {"unordered: inserts, single updates, multi updates, single deletes, multi deletes",
       false,
       {DeleteManyModelOf(ID(5)), InsertModel(4), UpdateManyModelOf(ID(4)), DeleteOneModelOf(6),
        ReplaceOneModelOf(4), InsertModel(5)},
       {"insert:2", "update:1", "update:1", "delete:1", "delete:1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the unordered case the delete-many is first in the list but sent last, and the two
    // inserts at positions 1 and 5 share a command. The replace-one goes out before the
    // update-many, though it comes after it in the list.
    auto res = Run(c.models, c.ordered);
    ASSERT_FALSE(res.err) << res.err.Message();
    EXPECT_EQ(order_.Take(), c.commands);
  }
}

// Write errors name the caller's position of the failed model and carry it; counts, upserted
// ids and positions survive the batching.
TEST_F(BulkWrite, PositionsMapBackToTheCallersList) {
  // Document 1 makes the first insert below fail as a duplicate and gives the update-many
  // something to match.
  Seed({1});
  const Models unordered{DeleteManyModelOf(Doc({{"x", 1}})), InsertModel(1),
                         UpdateManyModelOf(ID(1)), InsertModel(2)};
  auto res = Run(unordered, false);
  EXPECT_EQ(order_.Take(), (std::vector<std::string>{"insert:2", "update:1", "delete:1"}));
  ASSERT_TRUE(res.result);
  // The server goes on after the duplicate within the insert command, so document 2 is stored and
  // counted.
  EXPECT_EQ(res.result->InsertedCount, 1);
  EXPECT_EQ(res.result->MatchedCount, 1);
  const auto* bwe = base::As<BulkWriteException>(res.err);
  ASSERT_NE(bwe, nullptr) << (res.err ? res.err.Message() : "no error");
  ASSERT_EQ(bwe->write_errors.size(), 1u);
  // The insert batch holds caller positions {1, 3}. The server reports index 0, which maps to 1.
  EXPECT_EQ(bwe->write_errors[0].write_error.index, 1);
  // Compares shared pointers, so the error must carry the caller's own model object and not an
  // equal copy.
  EXPECT_EQ(bwe->write_errors[0].request, unordered[1]);
  // 11000 is the server's duplicate key code.
  EXPECT_EQ(bwe->write_errors[0].write_error.code, 11000);

  // The three inserts fill positions 0 to 2 and form a batch of their own, so the upsert is index
  // 0 in its batch and 3 in the list.
  auto upserted =
      Run({InsertModel(10), InsertModel(11), InsertModel(12), UpdateOneModelOf(13, true)});
  ASSERT_FALSE(upserted.err) << upserted.err.Message();
  EXPECT_EQ(upserted.result->InsertedCount, 3);
  // The server counts the upserted document as matched; execute subtracts it again, 1 - 1 = 0.
  EXPECT_EQ(upserted.result->MatchedCount, 0);
  EXPECT_EQ(upserted.result->UpsertedCount, 1);
  ASSERT_EQ(upserted.result->UpsertedIDs.size(), 1u);
  EXPECT_EQ(IntIDOf(upserted.result->UpsertedIDs.at(3)), 13);
  EXPECT_TRUE(upserted.result->Acknowledged);
}

// An ordered write stops at the first batch with a write error or a write concern error.
TEST_F(BulkWrite, OrderedStopsAtTheFirstFailedBatch) {
  Seed({1, 2});
  // The kinds alternate, so each model is a batch. The insert of the stored id 1 fails, and the
  // delete must never be sent.
  const Models models{UpdateOneModelOf(2), InsertModel(1), DeleteOneModelOf(2)};
  auto res = Run(models);
  EXPECT_EQ(order_.Take(), (std::vector<std::string>{"update:1", "insert:1"}));
  ASSERT_TRUE(res.result);
  // The update batch ran before the failure, and its counts must survive the early return.
  EXPECT_EQ(res.result->MatchedCount, 1);
  EXPECT_EQ(res.result->ModifiedCount, 1);
  const auto* bwe = base::As<BulkWriteException>(res.err);
  ASSERT_NE(bwe, nullptr);
  ASSERT_EQ(bwe->write_errors.size(), 1u);
  // Each batch has one model, so the server's index is 0; 1 is the caller's position of the
  // insert.
  EXPECT_EQ(bwe->write_errors[0].write_error.index, 1);
  EXPECT_EQ(bwe->write_errors[0].request, models[1]);

  // This fail point lets the insert take effect and adds a write concern error to its reply, so
  // the failure comes without any write error.
  FailNext(
      "insert",
      tc::D({{"writeConcernError", Obj({{"code", I(64)}, {"errmsg", S("waiting timed out")}})}}));
  auto wce = Run({InsertModel(5), DeleteOneModelOf(5)});
  EXPECT_EQ(order_.Take(), (std::vector<std::string>{"insert:1"}));
  const auto* only_wce = base::As<BulkWriteException>(wce.err);
  ASSERT_NE(only_wce, nullptr);
  // A write concern error on its own is enough both to stop the ordered write and to produce the
  // exception.
  EXPECT_TRUE(only_wce->write_errors.empty());
  ASSERT_TRUE(only_wce->write_concern_error);
  EXPECT_EQ(only_wce->write_concern_error->code, 64);
  // The document was written even though the write concern failed, so it has to be counted.
  EXPECT_EQ(wce.result->InsertedCount, 1);
}

// In an unordered write a command error of any batch wins over the write errors collected; the
// result still holds every batch's counts.
TEST_F(BulkWrite, UnorderedCommandErrorHidesWriteErrors) {
  Seed({1});
  // The connection closes on an update-many, which isn't retryable. With a retryable update, a
  // second attempt could succeed because the fail point fires once.
  FailNext("update", tc::D({{"closeConnection", tc::Value::Bool(true)}}));
  auto res =
      Run({InsertModel(1), InsertModel(2), UpdateManyModelOf(ID(2)), DeleteOneModelOf(2)}, false);
  ASSERT_TRUE(res.err);
  // The duplicate insert of id 1 did give a write error, but the network error is returned in
  // place of the exception that would hold it.
  EXPECT_EQ(base::As<BulkWriteException>(res.err), nullptr);
  EXPECT_TRUE(ErrorHasLabel(res.err, "NetworkError")) << res.err.Message();
  ASSERT_TRUE(res.result);
  EXPECT_EQ(res.result->InsertedCount, 1);
  // The delete comes after the failed update in sending order, so this also shows that an
  // unordered write keeps going.
  EXPECT_EQ(res.result->DeletedCount, 1);
}

// A model that fails to encode fails its batch: an ordered write sends nothing after it, an
// unordered one runs the other batches and returns the error at the end.
TEST_F(BulkWrite, EncodingErrorsFailTheirBatch) {
  auto bad = std::make_shared<UpdateOneModel>();
  // A map has no defined key order, so a sort with two keys is refused when the statement is
  // encoded, before anything is sent.
  bad->SetFilter(ID(1)).SetUpdate(kSet).SetSort(bson::M{{"a", 1}, {"b", 1}});
  for (bool ordered : {true, false}) {
    SCOPED_TRACE(ordered ? "ordered" : "unordered");
    // Each round uses its own id. The ordered round stops before its delete and leaves document 1
    // behind, which would make a second insert of 1 fail.
    auto res = Run({InsertModel(ordered ? 1 : 2), bad, DeleteOneModelOf(ordered ? 1 : 2)}, ordered);
    ASSERT_TRUE(res.err);
    EXPECT_EQ(res.err.Message(), "multi-key map passed in for ordered parameter sort");
    const std::vector<std::string> want = ordered
                                              ? std::vector<std::string>{"insert:1"}
                                              : std::vector<std::string>{"insert:1", "delete:1"};
    EXPECT_EQ(order_.Take(), want);
  }
}

TEST_F(BulkWrite, EmptyArrayFiltersAreSent) {
  auto m = std::make_shared<UpdateOneModel>();
  // The list is set but empty, which is different from never being set: only the former must
  // appear in the command.
  m->SetFilter(ID(1)).SetUpdate(kSet).SetArrayFilters({});
  auto res = Run({m});
  ASSERT_FALSE(res.err) << res.err.Message();
  const auto commands = order_.Commands();
  ASSERT_EQ(commands.size(), 1u);
  // Looks into the first update statement; the path step "0" is the array index. Nothing was
  // seeded, so the update matches no document, but the command is sent all the same.
  auto filters = bc::Document(commands[0]).Lookup("updates", "0", "arrayFilters");
  ASSERT_EQ(filters.type, bc::TypeArray);
  EXPECT_TRUE(filters.Array().Values()->empty());
}

// Model values are held as the caller passed them: a pipeline update goes as an array; a value of
// a type with no encoding fails its batch before it is sent.
TEST_F(BulkWrite, ModelValues) {
  Seed({1});
  auto pipeline = std::make_shared<UpdateOneModel>();
  // A pipeline is a list of stages, so the statement's u must be an array and not a document.
  pipeline->SetFilter(ID(1)).SetUpdate(Pipeline{Doc({{"$set", Doc({{"p", 1}})}})});
  auto res = Run({pipeline});
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(res.result->ModifiedCount, 1);
  // Read before the Take below, which would discard the raw commands.
  const auto commands = order_.Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(bc::Document(commands[0]).Lookup("updates", "0", "u").type, bc::TypeArray);
  (void)order_.Take();

  auto odd = std::make_shared<DeleteOneModel>();
  // A bare integer can't serve as a filter document. The setter accepts it, and the error appears
  // only when runDelete encodes the batch.
  odd->SetFilter(uint16_t{7});
  auto refused = Run({odd});
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err.Message(),
            "cannot marshal type uint16 to a BSON Document: no encoder found for an option value "
            "of this type");
  EXPECT_TRUE(order_.Take().empty());
}

TEST_F(BulkWrite, UnacknowledgedSendsNoSession) {
  auto opts =
      options::Collection().SetWriteConcern(std::make_shared<const writeconcern::WriteConcern>(
          writeconcern::WriteConcern{.W = int64_t{0}, .Journal = std::nullopt}));
  auto bulk = options::BulkWrite().SetOrdered(false);
  auto res = Coll({&opts}).BulkWrite(
      base::Context(), {InsertModel(1), UpdateOneModelOf(1), DeleteOneModelOf(1)}, {&bulk});
  // The driver's ErrUnacknowledgedWrite must not reach the caller; it shows only as Acknowledged
  // being false.
  ASSERT_FALSE(res.err) << res.err.Message();
  ASSERT_TRUE(res.result);
  EXPECT_FALSE(res.result->Acknowledged);
  EXPECT_EQ(res.result->InsertedCount, 0);
  const auto commands = order_.Commands();
  // One command per kind: a batch that ends unacknowledged doesn't keep the next from being sent.
  ASSERT_EQ(commands.size(), 3u);
  // lsid is the field that carries the session id in a command.
  for (const auto& c : commands) EXPECT_FALSE(bc::Document(c).LookupErr("lsid"));
}

TEST_F(BulkWrite, ArgumentErrorsSendNothing) {
  auto empty = Run({});
  EXPECT_FALSE(empty.result);
  EXPECT_EQ(empty.err.Message(),
            "invalid models: must provide at least one element in input slice");
  // The valid insert at position 0 must not be sent either, because the null at position 1 is
  // found before any batch runs.
  auto null_model = Run({InsertModel(1), nullptr});
  // An argument error returns no result at all, while a write that fails part way returns its
  // counts.
  EXPECT_FALSE(null_model.result);
  EXPECT_EQ(null_model.err.Message(), "invalid model at index 1: document is nil");
  EXPECT_TRUE(base::Is(null_model.err, ErrNilDocument));
  EXPECT_TRUE(order_.Take().empty());
}

}  // namespace bulk_write_test
}  // namespace quarro
