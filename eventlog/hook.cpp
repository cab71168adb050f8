#include "eventlog/hook.h"

#include "eventlog/event.h"
#include "eventlog/settings.h"

namespace eventlog {

void TimestampHook::Run(Event& e, Level, std::string_view) { e.Timestamp(); }

void CallerHook::Run(Event& e, Level, std::string_view) {
  // The count is measured from the hook; kContextCallerSkipFrameCount more levels reach the code
  // that finished the event, whose location the event recorded.
  int skip = (skip_ == kUseGlobalSkipFrameCount ? CallerSkipFrameCount : skip_) +
             kContextCallerSkipFrameCount;
  e.WriteCaller(skip - 4, e.finish_location());
}

std::shared_ptr<Hook> TimestampHookInstance() {
  static const auto* const kHook = new std::shared_ptr<Hook>(std::make_shared<TimestampHook>());
  return *kHook;
}

}  // namespace eventlog
