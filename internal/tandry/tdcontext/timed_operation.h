// TimedOperation: the kind of timed database operation a context runs (set with
// C::WithTimedOp). Each of the seven kinds selects one operation-duration statistic. Values are
// immutable; share them freely between threads.

#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tandry::tdcontext {

class TimedOperation {
 public:
  // The empty text, which names no kind.
  TimedOperation() = default;
  explicit TimedOperation(std::string text) : text_(std::move(text)) {}
  // The kind's text, also its log form.
  const std::string& String() const { return text_; }
  friend bool operator==(const TimedOperation&, const TimedOperation&) = default;

 private:
  std::string text_;
};

inline const TimedOperation CollectionCopySourceReadOperation{
    "source read operation during collection copy"};
inline const TimedOperation CollectionCopyDestinationWriteOperation{
    "destination write operation during collection copy"};
inline const TimedOperation CEASourceReadOperation{
    "source read operation during change event application"};
inline const TimedOperation CEADestinationWriteOperation{
    "destination write operation during change event application"};
inline const TimedOperation HotDocStatesReadOperation{
    "destination hot doc metadata read operation during commit"};
inline const TimedOperation HotDocRefetchOperation{
    "source read operation for hot doc refetch during commit"};
inline const TimedOperation HotDocApplyOperation{
    "hot doc apply (replaceOne/delete) operation during commit"};

}  // namespace tandry::tdcontext
