/*
 * Recognises fragments of a split change event and joins them into one BSON document. The caller
 * adds each arriving fragment to its list and passes the whole list again, as nothing is
 * remembered between calls. Assembly first asks the last fragment whether the list is complete,
 * then validates all fragments and adds up their size, and only then copies bytes. Protocol faults
 * go through one helper, so they carry the same labels and the last fragment's resume token.
 */
#include "internal/tandry/eventutil/split_events.h"

#include <limits>
#include <string>
#include <vector>

#include "base/format.h"
#include "internal/tandry/invariant/invariant.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-go/resumetoken/resumetoken.h"
#include "shared/labelederror/builder.h"
#include "shared/labelederror/label.h"

namespace tandry::eventutil {

namespace {

namespace bc = quarro::bsoncore;
namespace le = shared::labelederror;
using quarro::bson::Raw;

inline constexpr std::string_view kSplitEventField = "splitEvent";

// A protocol fault of the fragments the server sent, naming the last fragment's resume token.
LabeledError FragmentError(std::string_view what, const Raw& last, base::Error cause = nullptr) {
  // `_id` may itself be what is missing or malformed, so a value that is not a document falls back
  // to the placeholder text instead of causing a second error.
  const bc::Value id = last.Core().Lookup("_id");
  std::string token = "(resume token is nil or empty)";
  if (auto doc = id.DocumentOK()) {
    token = quarrogo::resumetoken::ResumeToken(Raw(last.buffer(), doc->bytes())).String();
  }
  std::string message = base::Sprintf("%s (last fragment's resume token: %s)", what, token);
  auto builder = le::NewBuilder(std::move(message));
  if (cause) builder.WithWrappedError(cause);
  return builder.WithLabels(le::kFailedBSONOperationError, le::kNonTransientError).Build();
}

// Accepts both BSON integer widths and nothing else: a double such as 1.0 yields no value, which
// makes the whole splitEvent invalid.
std::optional<int64_t> IntOf(const bc::Value& v) {
  if (v.type == bc::TypeInt32) return v.Int32OK();
  if (v.type == bc::TypeInt64) return v.Int64OK();
  return std::nullopt;
}

// The fragment's `splitEvent`, or nothing when it is missing or not {fragment: n, of: m} with
// 1 <= n <= m.
std::optional<SplitEvent> DecodeSplitEvent(const Raw& fragment) {
  auto doc = fragment.Core().Lookup(kSplitEventField).DocumentOK();
  if (!doc) return std::nullopt;
  auto n = IntOf(doc->Lookup("fragment"));
  auto of = IntOf(doc->Lookup("of"));
  // With n >= 1 and n <= of, `of` is at least 1 too. {fragment: 3, of: 2} and {fragment: 0, of: 2}
  // are both refused.
  if (!n || !of || *n < 1 || *n > *of) return std::nullopt;
  return SplitEvent{*n, *of};
}

}  // namespace

// Tests for presence, not shape: an event with splitEvent: "x" answers true, and the bad value is
// reported later by MaybeAssembleSplitEvents.
std::pair<bool, LabeledError> HasSplitEvent(const tdcontext::C& /*ctx*/, const Raw& event) {
  auto v = event.Core().LookupErr(kSplitEventField);
  if (v) return {true, nullptr};
  if (base::Is(v.error(), bc::ErrElementNotFound)) return {false, nullptr};
  return {false, le::NewBuilder("cannot check splitEvent field")
                     .WithWrappedError(v.error())
                     .WithLabels(le::kFailedBSONOperationError, le::kNonTransientError)
                     .Build()};
}

std::pair<std::optional<Raw>, LabeledError> MaybeAssembleSplitEvents(
    const tdcontext::C& ctx, std::span<const Raw> fragments) {
  invariant::Assert(&ctx, !fragments.empty(), "attempting to assemble an empty slice of events");
  // back() on an empty span is undefined, so the empty case has to leave before it.
  if (fragments.empty()) return {std::nullopt, nullptr};
  const Raw& last = fragments.back();
  const auto last_split = DecodeSplitEvent(last);
  if (!last_split) {
    return {std::nullopt,
            FragmentError("attempting to unmarshal an invalid splitEvent value", last)};
  }
  // Each fragment's number must equal the list length when it is the newest. A list of two whose
  // last says fragment 3 has lost or reordered one, and waiting for more would not mend it.
  if (last_split->Fragment != static_cast<int64_t>(fragments.size())) {
    return {std::nullopt, FragmentError("attempting to assemble out-of-order split events", last)};
  }
  // The length equals Fragment here and so cannot exceed Of; past this check it is exactly Of. Two
  // fragments ending in {2, of 3} wait, three ending in {3, of 3} go on.
  if (static_cast<int64_t>(fragments.size()) < last_split->Of) {
    ctx.GetLogger().Debug().Msg(base::Sprintf(
        "Not assembling split events because only %d out of %d fragments were received.",
        fragments.size(), last_split->Of));
    return {std::nullopt, nullptr};
  }

  auto id = last.Core().LookupErr("_id");
  if (!id) {
    return {std::nullopt,
            FragmentError(
                base::Sprintf("attempting to assemble a split event without %#q field", "_id"),
                last, id.error())};
  }

  // Check every fragment and count the bytes before building anything.
  std::vector<std::vector<bc::Element>> elements(fragments.size());
  int64_t length = 4 + 1 + 1 + 4 + static_cast<int64_t>(id->data.size()) + 1;  // + "_id"
  for (size_t i = 0; i < fragments.size(); ++i) {
    const auto split = DecodeSplitEvent(fragments[i]);
    if (!split) {
      return {std::nullopt,
              FragmentError("attempting to assemble events with invalid splitEvent field", last)};
    }
    if (split->Fragment != static_cast<int64_t>(i + 1)) {
      return {std::nullopt,
              FragmentError("attempting to assemble an event that is out of order", last)};
    }
    // Only this loop can see a disagreement: {1, of 3} followed by {2, of 2} passes the checks on
    // the last fragment, then fails here at the first one.
    if (split->Of != last_split->Of) {
      return {
          std::nullopt,
          FragmentError("attempting to assemble split events with inconsistent Of values", last)};
    }
    if (base::Error err = fragments[i].Core().Elements(elements[i])) {
      return {std::nullopt,
              FragmentError("attempting to assemble events with invalid elements", last, err)};
    }
    // Must skip the same elements as the copying loop below, or the counted length would not
    // describe what is written.
    for (const bc::Element& el : elements[i]) {
      if (el.CompareKey("_id") || el.CompareKey(kSplitEventField)) continue;
      length += static_cast<int64_t>(el.size());
    }
  }
  // BSON stores a document's length as a signed 32-bit number. The sum is kept in 64 bits so that
  // it can pass that limit and be compared without overflowing.
  if (length > std::numeric_limits<int32_t>::max()) {
    return {std::nullopt,
            FragmentError(base::Sprintf("attempting to assemble a split event of %d bytes, more "
                                        "than a BSON document can hold",
                                        length),
                          last)};
  }

  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(length));
  const int32_t start = bc::AppendDocumentStart(out);
  // Written once and ahead of the rest; the loop below leaves out the `_id` of every fragment,
  // which avoids duplicates.
  bc::AppendValueElement(out, "_id", *id);
  for (const auto& list : elements) {
    for (const bc::Element& el : list) {
      if (el.CompareKey("_id") || el.CompareKey(kSplitEventField)) continue;
      // Copies the encoded element as it is, so types and nested order survive without decoding.
      out.insert(out.end(), el.bytes().begin(), el.bytes().end());
    }
  }
  if (base::Error err = bc::AppendDocumentEnd(out, start)) {
    return {std::nullopt,
            FragmentError("attempting to marshal an invalid event after assembling split events",
                          last, err)};
  }
  // The result has its own buffer, so the caller may drop the fragments afterwards.
  return {Raw(quarro::bson::SharedBytes(std::move(out))), nullptr};
}

}  // namespace tandry::eventutil
