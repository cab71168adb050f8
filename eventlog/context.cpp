/*
 * Joins the two halves of a derived logger: encoded fields gathered in buf_ and settings kept in
 * l_. The hook setters assign the returned logger back to l_, so the next call builds on it.
 * Logger() ends the chain.
 */
#include "eventlog/context.h"

#include "eventlog/array.h"
#include "eventlog/hook.h"
#include "eventlog/settings.h"

namespace eventlog {

Logger Context::Logger() {
  eventlog::Logger l = l_;
  // Copies of the logger can share this one string; moving buf_ into it is what spends the
  // Context.
  l.context_ = std::make_shared<const std::string>(std::move(buf_));
  return l;
}

Context& Context::Errs(std::string_view key, std::span<const base::Error> errs) {
  eventlog::Array arr = Arr();
  for (const base::Error& err : errs) {
    Value r = ErrorMarshalFunc(err);
    if (r.kind() == Value::Kind::kString) {
      arr.Str(r.text());
    } else if (const LogObjectMarshaler* obj = r.AsObjectMarshaler()) {
      arr.Object(*obj);
    } else if (r.kind() == Value::Kind::kError && r.error()) {
      arr.Str(r.error().Message());
    } else if (r.kind() == Value::Kind::kError) {
      // A null error keeps its place, so positions in the array match those in errs.
      arr.RawJSON("null");
    } else {
      arr.Interface(r);
    }
  }
  return Array(key, arr);
}

Context& Context::Timestamp() {
  l_ = l_.Hook({TimestampHookInstance()});
  return *this;
}

Context& Context::Pretimestamp() {
  l_ = l_.Prehook(TimestampHookInstance());
  return *this;
}

Context& Context::Caller() {
  l_ = l_.Hook({std::make_shared<CallerHook>(CallerHook::kUseGlobalSkipFrameCount)});
  return *this;
}

Context& Context::CallerWithSkipFrameCount(int count) {
  l_ = l_.Hook({std::make_shared<CallerHook>(count)});
  return *this;
}

Context& Context::Stack() {
  // Apply copies this flag into each scratch event, so Err calls made earlier in the chain don't
  // see it.
  l_.stack_ = true;
  return *this;
}

Context& Context::Ctx(const base::Context& ctx) {
  l_.ctx_ = ctx;
  return *this;
}

Context& Context::Reset() {
  buf_ = std::string();
  buf_.reserve(500);
  buf_.push_back('{');
  return *this;
}

}  // namespace eventlog
