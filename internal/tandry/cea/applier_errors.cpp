#include "internal/tandry/cea/applier_errors.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "base/format.h"
#include "base/panic.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/resumetoken/resumetoken.h"
#include "shared/labelederror/builder.h"
#include "shared/labelederror/label.h"

namespace tandry::cea {
namespace {

namespace le = shared::labelederror;

std::string OptionalText(const auto& value) {
  return value ? value->String() : std::string("<nil>");
}

}  // namespace

std::string ConvertToCappedUnsupportedError::Message() const {
  return "the `convertToCapped` command is not supported by tandry";
}

std::string NsFilterRenamingOutOfFilterError::Message() const {
  return "a collection cannot be renamed out of the included namespaces filter";
}

std::string NsFilterRenamingIntoFilterError::Message() const {
  return "a collection cannot be renamed into the included namespaces filter";
}

const le::LabeledError ErrDDLEventsAreUnsupportedOnPre60Sources =
    le::NewBuilder(
        "DDL events are unsupported on pre-6.0 source clusters during the migration; please "
        "delete migrated data on the destination and restart the migration")
        .WithLabels(le::kNonTransientError, le::kUnsupportedDDLOperationOnPre60SourceError,
                    le::kUnsupportedOperationOnSourceError)
        .Build();

const le::LabeledError ErrCappedCollectionHandlingDisabled =
    le::NewBuilder(
        "a capped collection was created on the source but capped collection handling is not "
        "enabled; please clean up the destination cluster and restart the migration with --%s",
        "enableCappedCollectionHandling")
        .WithLabels(le::kNonTransientError, le::kUnsupportedOperationOnSourceError)
        .Build();

// The compiled expression, shared by every copy of its pattern. pcre2 reads this pattern as the
// system's expressions are read: `^` anchors at the start of the text only, `.` stops at a line
// break. Matching from several threads is safe (each match has its own match data).
struct CollectionNamePattern::Compiled {
  explicit Compiled(const std::string& pattern) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &code,
                       &offset, nullptr);
    // The patterns are constants of this file; one that does not compile is a programming error.
    if (re == nullptr)
      base::Panic(base::Sprintf("invalid pattern %#q at offset %d", pattern, offset));
  }
  ~Compiled() { pcre2_code_free(re); }
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;

  pcre2_code* re = nullptr;
};

CollectionNamePattern::CollectionNamePattern(std::string_view pattern)
    : pattern_(pattern), compiled_(std::make_shared<const Compiled>(pattern_)) {}

bool CollectionNamePattern::MatchString(std::string_view name) const {
  static constexpr char kEmpty[] = "";
  const char* subject = name.empty() ? kEmpty : name.data();
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(compiled_->re, nullptr);
  const int rc = pcre2_match(compiled_->re, reinterpret_cast<PCRE2_SPTR>(subject), name.size(), 0,
                             0, md, nullptr);
  pcre2_match_data_free(md);
  return rc >= 0;
}

const CollectionNamePattern convertToCappedTempCollectionRegex("^tmp.*[.]convertToCapped[.]");

le::LabeledError wrapEventApplicationError(std::string_view applier, const base::Error& cause,
                                           const types::ParsedEvent& event) {
  if (!cause) return nullptr;
  const le::LabeledError first = le::LabeledError::FirstInChain(cause);
  const le::LabeledError inner = le::MakeLabeledError(cause, le::LabelsInChain(cause),
                                                      first ? first.GetMetadata() : le::Metadata{});
  le::LabeledError out = le::Wrapf(
      inner, "%s failed to apply %#q event (cluster time: %s, namespace: %s, collUUID: %s)",
      applier, event.OpType, quarrogo::resumetoken::TimestampText(event.ClusterTime),
      OptionalText(event.Ns), OptionalText(event.CollUUID));
  out.WithClientType(quarrogo::clienttype::Destination);
  return out;
}

le::LabeledError createUnexpectedEventTypeError(std::string_view applier,
                                                const types::ParsedEvent& event) {
  le::LabeledError err =
      le::Newf("%s received an event of unexpected type (%#q, cluster time: %s)", applier,
               event.OpType, quarrogo::resumetoken::TimestampText(event.ClusterTime));
  err.WithClientType(quarrogo::clienttype::Source);
  return err;
}

}  // namespace tandry::cea
