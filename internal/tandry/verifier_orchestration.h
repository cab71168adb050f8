// The coordinator's side of the embedded verifier: the verification mode a start persists, the
// memory the verifier needs, and the errors that refuse a start or restart the verifier cannot
// survive. The orchestration itself (building, memory check, launch, reverse) is made of Tandry
// methods in verifier_orchestration.cpp. Immutable values and pure functions; share freely.

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/webserver/api/api.h"
#include "internal/webserver/api/web_api_error.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry {

inline constexpr std::string_view kVerificationModeDisabled = "disabled";
inline constexpr std::string_view kVerificationModeV1 = "v1";
inline constexpr std::string_view kVerificationModeStartAtCEA = "startAtCEA";

inline constexpr std::string_view kEmbeddedVerificationDocsURL =
    "https://docs.tandry.example/reference/embedded-verification/";
inline constexpr std::string_view kVerificationDocsURL =
    "https://docs.tandry.example/reference/verification/";

// The verification mode a start persists: "disabled" without verification or with it disabled,
// "v1" when it starts at the initial copy ("initialSync"), "startAtCEA" otherwise.
std::string getModeFromVerificationStartOptions(
    const std::optional<webserver::api::VerificationOptions>& options);

// The verifier's memory on top of the base requirement: num_docs per million times
// rate_gb_per_million_docs, rounded up to a whole GB.
int64_t EstimateVerifierMemoryRequirementGB(int64_t num_docs, double rate_gb_per_million_docs);

// The memory check of a verified sync on a host of total_bytes: the requirement in GB (base_gb,
// plus the verifier's estimate for num_docs when a count is given: none with verifier
// persistence), or a VerifierMemoryLimitError when the host's whole GB are fewer.
std::pair<int64_t, shared::labelederror::LabeledError> CheckVerifierMemory(
    uint64_t total_bytes, int64_t base_gb, double rate_gb_per_million_docs,
    std::optional<int64_t> num_docs);

// The host has fewer whole GB of memory than the verifier is estimated to need. Fatal: the
// process ends after the refusal is answered.
class VerifierMemoryLimitError final : public webserver::api::WebAPIError {
 public:
  VerifierMemoryLimitError(std::optional<int64_t> num_docs, int64_t total_memory_gb,
                           int64_t estimated_memory_requirement)
      : NumDocs(num_docs),
        TotalMemoryGB(total_memory_gb),
        EstimatedMemoryRequirement(estimated_memory_requirement) {}
  // "Approximately <n> docs found on the source cluster. " (only with a count), then the
  // requirement, the memory available and where other verification methods are described.
  std::string Message() const override;
  std::string_view TypeName() const override { return "tandry.VerifierMemoryLimitError"; }
  bool Fatal() const override { return true; }

  const std::optional<int64_t> NumDocs;
  const int64_t TotalMemoryGB;
  const int64_t EstimatedMemoryRequirement;
};

// A restart during commit that the verifier cannot resume from, and one during the analysis of
// its mismatches; both labelled nonTransientError and restartDuringCommitWithVerificationError.
const shared::labelederror::LabeledError& ErrUnsupportedRestartDuringCommit();
const shared::labelederror::LabeledError& ErrUnsupportedRestartDuringMismatchAnalysis();

}  // namespace tandry
