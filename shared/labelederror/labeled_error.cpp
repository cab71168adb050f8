/*
 * Builds labeled errors and gives access to the shared object behind their handles. The New
 * functions walk the given chain once, gather the labels found there, add their own and pass the
 * result to MakeLabeledError, so a label added deeper in the chain later does not reach an error
 * already built above it. Getters and setters go through Get(), which panics on a null handle, and
 * work on the object under its locks.
 */
#include "shared/labelederror/labeled_error.h"

#include "base/panic.h"
#include "base/thread_annotations.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-go/sharederrors/message_error.h"

namespace shared::labelederror {

// The shared object behind every LabeledError handle. It sits in error chains like any other
// error: its text, unwrapping and cause come from the chain it wraps.
class LabeledErrorImpl final : public base::ErrorImpl {
 public:
  LabeledErrorImpl(base::Error err, LabelSet labels, Metadata metadata)
      : err_(std::move(err)), labels_(std::move(labels)), metadata_(std::move(metadata)) {}

  // Err() returns a copy and releases the lock, so the inner error's text is built without holding
  // mu_, and a concurrent SetErr cannot pull the chain away meanwhile.
  std::string Message() const override { return Err().Message(); }
  std::vector<base::Error> Unwrap() const override { return {Err()}; }
  base::Error Cause() const override { return Err(); }
  std::string_view TypeName() const override { return "shared::labelederror::LabeledError"; }

  base::Error Err() const {
    base::MutexLock lock(mu_);
    return err_;
  }
  void SetErr(base::Error err) {
    base::MutexLock lock(mu_);
    err_ = std::move(err);
  }

  Metadata GetMetadata() const {
    base::MutexLock lock(mu_);
    return metadata_;
  }
  // The callback runs with mu_ held, so it should touch only the metadata it is given: Err() and
  // GetMetadata() take the same lock.
  template <class F>
  void UpdateMetadata(F&& update) {
    base::MutexLock lock(mu_);
    update(metadata_);
  }

  // Synchronised by itself.
  LabelSet& labels() { return labels_; }
  const LabelSet& labels() const { return labels_; }

 private:
  mutable base::Mutex mu_;
  // MakeLabeledError and WithError panic on null before a value gets here, which is why Message()
  // can call through unchecked.
  base::Error err_ GUARDED_BY(mu_);  // never null
  LabelSet labels_;
  Metadata metadata_ GUARDED_BY(mu_);
};

namespace {

// Chains are shallow; the bound only keeps a hostile chain from exhausting the stack.
constexpr int kMaxChainDepth = 10000;

// Depth-first, pre-order: the error, then each inner error's walk in order.
template <class Visit>
void WalkChain(const base::Error& err, Visit& visit, int depth = 0) {
  // A visitor cannot stop the walk, and an error reachable through two branches is visited twice.
  // Both visitors below tolerate that: one fills a set, the other ignores everything after its
  // first match.
  if (!err || depth > kMaxChainDepth) return;
  visit(err);
  for (const base::Error& inner : err.Unwrap()) WalkChain(inner, visit, depth + 1);
}

// A quarro::ServerError in the chain is taken as the sign that the server answered; it picks the
// server labels over the driver ones.
bool HasServerReply(const base::Error& err) {
  return base::As<quarro::ServerError>(err) != nullptr;
}

}  // namespace

LabeledError MakeLabeledError(base::Error err, LabelSet labels, Metadata metadata) {
  if (!err) base::Panic("a LabeledError needs an error to wrap");
  return LabeledError(
      std::make_shared<LabeledErrorImpl>(std::move(err), std::move(labels), std::move(metadata)));
}

// The walk continues below each labeled error it meets, so labels put on a deeper error after the
// upper one was built are found too.
LabelSet LabelsInChain(const base::Error& err) {
  LabelSet labels;
  auto visit = [&](const base::Error& e) {
    if (auto* labeled = dynamic_cast<const LabeledErrorImpl*>(e.get())) {
      labels.AddAll(labeled->labels());
    }
  };
  WalkChain(err, visit);
  return labels;
}

base::Error LabeledError::ToError() const { return impl_ ? base::Error(impl_) : base::Error(); }

// In pre-order the outermost labeled error comes first; in a join, the one in the earliest branch
// that has any.
LabeledError LabeledError::FirstInChain(const base::Error& err) {
  std::shared_ptr<LabeledErrorImpl> found;
  auto visit = [&](const base::Error& e) {
    if (found) return;
    // The object was made mutable by MakeLabeledError; the chain only sees it as const.
    if (auto labeled = std::dynamic_pointer_cast<const LabeledErrorImpl>(e.impl())) {
      found = std::const_pointer_cast<LabeledErrorImpl>(labeled);
    }
  };
  WalkChain(err, visit);
  return LabeledError(std::move(found));
}

// A const handle still gives a mutable object, which lets the setters be const. The reference
// lives only as long as some handle or chain holds the object.
LabeledErrorImpl& LabeledError::Get() const {
  if (!impl_) base::Panic("use of a null LabeledError");
  return *impl_;
}

base::Error LabeledError::Cause() const { return base::RootCause(Get().Err()); }
std::string LabeledError::Message() const { return Get().Message(); }
base::Error LabeledError::Unwrap() const { return Get().Err(); }
LabelSet LabeledError::Labels() const { return Get().labels(); }
Metadata LabeledError::GetMetadata() const { return Get().GetMetadata(); }

// Each of these getters copies the whole metadata under the lock and picks one field. Two calls
// may therefore see different states; read several fields that must match from one GetMetadata()
// result.
std::string LabeledError::ClientType() const { return GetMetadata().client_type; }
std::string LabeledError::Database() const { return GetMetadata().database; }
std::string LabeledError::Collection() const { return GetMetadata().collection; }
std::optional<std::string> LabeledError::CollectionUUID() const {
  return GetMetadata().collection_uuid;
}
std::string LabeledError::IndexName() const { return GetMetadata().index_name; }
std::shared_ptr<const eventlog::LogObjectMarshaler> LabeledError::Partition() const {
  return GetMetadata().partition;
}
std::string LabeledError::OperationDescription() const {
  return GetMetadata().operation_description;
}
std::string LabeledError::FailedCommand() const { return GetMetadata().failed_command; }
std::vector<uint8_t> LabeledError::FailedRunCommand() const {
  return GetMetadata().failed_run_command;
}
std::string LabeledError::TransactionIdentifier() const {
  return GetMetadata().transaction_identifier;
}

const LabeledError& LabeledError::SetClientType(std::string text) const {
  Get().UpdateMetadata([&](Metadata& m) { m.client_type = std::move(text); });
  return *this;
}
// Assigning a string engages the optional even when the text is empty, so an empty UUID stays
// distinct from one that was not set.
const LabeledError& LabeledError::SetCollectionUUID(std::string text) const {
  Get().UpdateMetadata([&](Metadata& m) { m.collection_uuid = std::move(text); });
  return *this;
}
const LabeledError& LabeledError::WithDatabase(std::string database) const {
  Get().UpdateMetadata([&](Metadata& m) { m.database = std::move(database); });
  return *this;
}
const LabeledError& LabeledError::WithCollection(std::string collection) const {
  Get().UpdateMetadata([&](Metadata& m) { m.collection = std::move(collection); });
  return *this;
}
// Only the wrapped error changes. Labels found in the new chain are not gathered, and the metadata
// stays as it was.
const LabeledError& LabeledError::WithError(base::Error err) const {
  if (!err) base::Panic("LabeledError.WithError needs a non-nil error");
  Get().SetErr(std::move(err));
  return *this;
}
const LabeledError& LabeledError::WithFailedCommand(std::string name) const {
  Get().UpdateMetadata([&](Metadata& m) { m.failed_command = std::move(name); });
  return *this;
}
const LabeledError& LabeledError::WithFailedRunCommand(std::vector<uint8_t> command) const {
  Get().UpdateMetadata([&](Metadata& m) { m.failed_run_command = std::move(command); });
  return *this;
}
const LabeledError& LabeledError::WithIndexName(std::string name) const {
  Get().UpdateMetadata([&](Metadata& m) { m.index_name = std::move(name); });
  return *this;
}
const LabeledError& LabeledError::WithOperationDescription(std::string description) const {
  Get().UpdateMetadata([&](Metadata& m) { m.operation_description = std::move(description); });
  return *this;
}
const LabeledError& LabeledError::WithPartition(
    std::shared_ptr<const eventlog::LogObjectMarshaler> p) const {
  Get().UpdateMetadata([&](Metadata& m) { m.partition = std::move(p); });
  return *this;
}
const LabeledError& LabeledError::WithTransactionIdentifier(std::string id) const {
  Get().UpdateMetadata([&](Metadata& m) { m.transaction_identifier = std::move(id); });
  return *this;
}
const LabeledError& LabeledError::AddLabels(const std::vector<Label>& labels) const {
  Get().labels().Add(labels);
  return *this;
}

namespace internal_labelederror {
LabeledError NewfText(std::string text) {
  base::Error err = quarrogo::sharederrors::NewMessageError(std::move(text));
  // err is copied rather than moved, because LabelsInChain(err) is evaluated in the same call and
  // the order of arguments is unspecified.
  return MakeLabeledError(err, LabelsInChain(err), Metadata{});
}
}  // namespace internal_labelederror

LabeledError NewFromError(const base::Error& err) {
  if (!err) return nullptr;
  // The metadata starts empty even when the chain holds a labeled error with metadata; Wrap is the
  // function that carries it over.
  return MakeLabeledError(err, LabelsInChain(err), Metadata{});
}

LabeledError NewFromErrorWithMsg(const base::Error& err, std::string message,
                                 const std::vector<Label>& labels) {
  if (!err) return nullptr;
  base::Error wrapper = quarrogo::sharederrors::WrapWithMessage(err, std::move(message));
  // The labels must be gathered before the wrapper is moved away below.
  LabelSet set = LabelsInChain(wrapper);
  set.Add(labels);
  return MakeLabeledError(std::move(wrapper), std::move(set), Metadata{});
}

LabeledError NewFromErrorWithLabels(const base::Error& err, const std::vector<Label>& labels) {
  if (!err) return nullptr;
  LabelSet set = LabelsInChain(err);
  set.Add(labels);
  return MakeLabeledError(err, std::move(set), Metadata{});
}

// A timeout is checked first and gets its own text and labels; the server reply then picks the
// side. A deadline error without a reply becomes driverTimeoutError. The driver labels are the
// fallback, so a plain error such as "dial failed" gets driverError too.
LabeledError NewFromDriverCommandError(const base::Error& err) {
  if (!err) return nullptr;
  bool server_reply = HasServerReply(err);
  if (quarro::IsTimeout(err)) {
    return NewFromErrorWithMsg(err, std::string(kTimeoutExplanation),
                               {server_reply ? kServerTimeoutError : kDriverTimeoutError});
  }
  return NewFromErrorWithMsg(err, "failed to execute a command on the QuarroDB server",
                             {server_reply ? kServerError : kDriverError});
}

// The labels are those of err's own set, with no new walk of the chain. The metadata copy shares
// the partition object, as that field is a pointer.
LabeledError Wrap(const LabeledError& err, std::string message) {
  if (!err) return nullptr;
  // The copy gets its own label set and metadata; its chain holds the given error itself.
  return MakeLabeledError(
      quarrogo::sharederrors::WrapWithMessage(err.ToError(), std::move(message)), err.Labels(),
      err.GetMetadata());
}

}  // namespace shared::labelederror
