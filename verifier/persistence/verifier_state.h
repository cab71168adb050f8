// VerifierStateDoc: the one record of a side's verifier_state collection, from which a restarted
// auditor resumes: its namespace filter, its change stream's resume token as of the last
// checkpoint, and the time at which it was asked to finish. A plain value.

#pragma once

#include <cstdint>
#include <vector>

#include "quarro-driver/bson/primitive.h"
#include "quarro-go/option/option.h"
#include "verifier/namespacefilter/filter.h"
#include "verifier/persistence/names.h"

namespace verifier::persistence {

struct VerifierStateDoc {
  int32_t Id = kStateDocID;                                           // _id, always 0
  quarrogo::option::Option<namespacefilter::Filter> NamespaceFilter;  // namespaceFilter, or null
  quarrogo::option::Option<std::vector<uint8_t>> ResumeToken;         // resumeToken, or null
  quarrogo::option::Option<quarro::bson::Timestamp> FinishAtTs;       // finishAtTs, or null
};

}  // namespace verifier::persistence
