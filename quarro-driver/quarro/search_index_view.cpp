/*
 * Turns the calls of a search-index view into server commands. Listing goes through the
 * collection's own Aggregate, while create, drop and update build their operations here and share
 * one order: check and encode the arguments, choose session and selector with setUp, guard the
 * session, fill the builder, execute. Since the arguments come first, a refused one returns before
 * a session is chosen. CreateOne is CreateMany with a single model, so both give the same errors
 * for a bad model.
 */
#include "quarro-driver/quarro/search_index_view.h"

#include "base/format.h"
#include "base/reflect/describe.h"
#include "base/reflect/value.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/driver/operation/search_indexes.h"
#include "quarro-driver/internal/quarroutil/options_lister.h"
#include "quarro-driver/quarro/call_session.h"
#include "quarro-driver/quarro/call_values.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/marshal.h"
#include "quarro-driver/quarro/selector.h"

namespace quarro {

namespace {

namespace bc = quarro::bsoncore;

// The session and selector of a create, drop or update: the context's session (or an implicit
// one) and the collection's write selector behind the pinned-server wrapper.
struct CallSetup {
  ChosenSession session;
  SelectorPtr selector;
};

// The one failure is chooseSession's own, such as ErrWrongClient for a context session that
// another client started; callers pass it on unchanged.
base::Result<CallSetup> setUp(const base::Context& ctx, const Collection& coll) {
  auto chosen = chooseSession(ctx, *coll.client());
  if (!chosen) return base::Unexpected(chosen.error());
  CallSetup out{std::move(*chosen), nullptr};
  // The session is read from out because chosen has just been moved from. Wrapper and command
  // builder must share this one session, or the pin would not be seen.
  out.selector = makePinnedSelector(out.session.session, coll.writeSelector());
  return out;
}

// The settings every search-index builder gets from the collection and the call.
template <class Builder>
void fill(Builder& op, const Collection& coll, const CallSetup& setup) {
  // Builder is any operation type that offers these setters. Neither a read nor a write concern is
  // set here; a new setting meant for create, drop and update alike belongs in this chain.
  const Client& client = *coll.client();
  op.Session(setup.session.session)
      .CommandMonitor(client.monitor())
      .ServerSelector(setup.selector)
      .ClusterClock(client.clock())
      .Collection(coll.Name())
      .Database(coll.Database().Name())
      .Deployment(client.deployment())
      .ServerAPI(client.serverAPI())
      .Timeout(client.timeout())
      .Authenticator(client.authenticator());
}

// One entry of the "indexes" array: {name, type, definition}, name and type only when set.
base::Error appendModel(std::vector<uint8_t>& indexes, size_t i, const SearchIndexModel& model,
                        const Collection& coll) {
  if (model.Definition.IsEmpty()) return base::New("search index model definition cannot be nil");
  // Encoding comes before the entry is opened, so a definition that cannot be encoded leaves the
  // array as it was. The options failure further down does leave an open entry, which is harmless
  // only because CreateMany then drops the whole buffer.
  auto definition = marshal(base::reflect::Value::OfConst(model.Definition), coll.bsonOpts().get(),
                            coll.registry());
  if (!definition) return definition.error();
  // BSON arrays are documents keyed by decimal position, so the models at 0 and 1 become entries
  // "0" and "1". The returned value has to go back to AppendDocumentEnd to close this same entry.
  const int32_t entry = bc::AppendDocumentElementStart(indexes, std::to_string(i));
  if (model.Options) {
    auto folded = options::NewOptions<options::SearchIndexesOptions>({&*model.Options});
    if (!folded) {
      return base::Errorf("failed to construct options from builder: %w", folded.error());
    }
    if (folded->Name) bc::AppendStringElement(indexes, "name", *folded->Name);
    if (folded->Type) bc::AppendStringElement(indexes, "type", *folded->Type);
  }
  bc::AppendDocumentElement(indexes, "definition", *definition);
  return bc::AppendDocumentEnd(indexes, entry);
}

}  // namespace

SearchIndexView Collection::SearchIndexes() const {
  // The concerns are cleared on a copy, so the handle the caller holds keeps its own.
  Collection copy = *this;
  copy.readConcern_ = nullptr;
  copy.writeConcern_ = nullptr;
  return SearchIndexView(std::move(copy));
}

base::Result<std::unique_ptr<Cursor>> SearchIndexView::List(
    const base::Context& ctx, const options::Lister<options::SearchIndexesOptions>* indexOpts,
    ListBuilders opts) const {
  // A null indexOpts is passed on as a null list entry and leaves every field unset, which gives
  // the empty stage below.
  auto folded = options::NewOptions<options::SearchIndexesOptions>({indexOpts});
  if (!folded) {
    return base::Unexpected(
        base::Errorf("failed to construct options from builder: %w", folded.error()));
  }
  bson::D stage;
  if (folded->Name) stage.push_back({"name", *folded->Name});
  // With the name "b" the pipeline is [{$listSearchIndexes: {name: "b"}}]; the stage document
  // stays in place when empty, because the stage needs an argument.
  const Pipeline pipeline{bson::D{{"$listSearchIndexes", std::move(stage)}}};

  auto list = options::NewOptions<options::ListSearchIndexesOptions>(opts);
  if (!list) return base::Unexpected(list.error());
  // A null record leaves the aggregate options unset.
  const quarroutil::OptionsLister<options::AggregateOptions> aggregate(list->AggregateOptions);
  return coll_.Aggregate(ctx, base::reflect::Value::OfConst(pipeline), {&aggregate});
}

base::Result<std::vector<std::string>> SearchIndexView::CreateMany(
    const base::Context& ctx, const std::vector<SearchIndexModel>& models, CreateBuilders) const {
  std::vector<uint8_t> indexes;
  const int32_t arr = bc::AppendArrayStart(indexes);
  // The first bad model ends the call, even when earlier ones were already encoded: either all
  // models go out in one command or none does. An empty list passes through the loop and gives an
  // empty array.
  for (size_t i = 0; i < models.size(); ++i) {
    if (base::Error err = appendModel(indexes, i, models[i], coll_)) return base::Unexpected(err);
  }
  if (base::Error err = bc::AppendArrayEnd(indexes, arr)) return base::Unexpected(err);

  auto setup = setUp(ctx, coll_);
  if (!setup) return base::Unexpected(setup.error());
  // Declared after setup, the guard is destroyed before it, on the error return as well as on
  // success.
  ImplicitSessionGuard end_implicit(setup->session);
  operation::CreateSearchIndexes op(std::move(indexes));
  fill(op, coll_, *setup);
  if (base::Error err = op.Execute(ctx)) {
    return base::Unexpected(processWriteError(err).err);
  }
  std::vector<std::string> names;
  names.reserve(op.Result().IndexesCreated.size());
  for (const auto& created : op.Result().IndexesCreated) names.push_back(created.Name);
  return names;
}

base::Result<std::string> SearchIndexView::CreateOne(const base::Context& ctx,
                                                     const SearchIndexModel& model,
                                                     CreateBuilders opts) const {
  // The model is copied into a one-element list, so an error about it reads the same as from
  // CreateMany.
  auto names = CreateMany(ctx, {model}, std::move(opts));
  if (!names) return base::Unexpected(names.error());
  // An empty name would stand for an index nobody can address afterwards.
  if (names->empty() || names->front().empty()) {
    return base::Unexpected(base::New("the server reported no name for the created search index"));
  }
  return std::move(names->front());
}

base::Error SearchIndexView::DropOne(const base::Context& ctx, std::string_view name,
                                     DropBuilders) const {
  // Refused before setUp, so the context's session is not even looked at.
  if (name == "*") return ErrMultipleIndexDrop;
  auto setup = setUp(ctx, coll_);
  if (!setup) return setup.error();
  ImplicitSessionGuard end_implicit(setup->session);
  operation::DropSearchIndex op{std::string(name)};
  fill(op, coll_, *setup);
  base::Error err = op.Execute(ctx);
  // An index of a missing collection is already gone, so the drop has reached its goal. An unknown
  // index in an existing collection is still an error.
  if (callvalues::isNamespaceNotFound(err)) return nullptr;
  return err;
}

base::Error SearchIndexView::UpdateOne(const base::Context& ctx, std::string_view name,
                                       const base::reflect::Value& definition,
                                       UpdateBuilders) const {
  const bson::Value* dynamic = definition.As<bson::Value>();
  // Absence has two forms: a reflect value that holds nothing, and a valid one that views an empty
  // bson::Value. Both must be caught before marshal.
  if (!definition.IsValid() || (dynamic != nullptr && dynamic->IsEmpty())) {
    return base::New("search index definition cannot be nil");
  }
  auto encoded = marshal(definition, coll_.bsonOpts().get(), coll_.registry());
  if (!encoded) return encoded.error();
  auto setup = setUp(ctx, coll_);
  if (!setup) return setup.error();
  ImplicitSessionGuard end_implicit(setup->session);
  operation::UpdateSearchIndex op(std::string(name), std::move(*encoded));
  fill(op, coll_, *setup);
  // Unlike CreateMany, the error does not pass through processWriteError, so callers see the
  // driver's error type.
  return op.Execute(ctx);
}

}  // namespace quarro
