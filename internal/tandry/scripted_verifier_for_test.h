// A scripted Verifier for the coordinator's orchestration tests: its progress and its run's end
// are what the test set, and the calls are counted. The builder it comes with records the options
// of every build. Only the tests include it. Calls may come from any thread.

#pragma once

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "internal/tandry/verifier.h"
#include "internal/tandry/verifier_stub_for_test.h"

namespace tandry::scripted_verifier {

class ScriptedVerifier final : public verifier_stub::VerifierStub {
 public:
  // --- The script -------------------------------------------------------------------------------
  // Set before the verifier runs: Run returns it at once instead of waiting for its context.
  LabeledError runErr;
  void SetProgress(std::string src_phase, std::string dst_phase) {
    base::MutexLock lock(mu_);
    progress_.Src.Phase = std::move(src_phase);
    progress_.Dst.Phase = std::move(dst_phase);
  }

  // --- The calls seen ---------------------------------------------------------------------------
  std::atomic<int> runs{0};
  std::atomic<int> reverses{0};

  LabeledError Run(const tdcontext::C& ctx) override {
    ++runs;
    if (runErr) return runErr;
    ctx.Wait();
    return shared::labelederror::NewFromError(ctx.Err());
  }
  LabeledError IsReadyForTandryCommit() override { return nullptr; }
  void PrepareForReverse() override { ++reverses; }
  VerifierProgress Progress() override {
    base::MutexLock lock(mu_);
    return progress_;
  }

 private:
  mutable base::Mutex mu_;
  VerifierProgress progress_ GUARDED_BY(mu_);
};

// Builds ScriptedVerifiers (or fails with err when set) and keeps every build's options.
struct RecordingBuilder {
  LabeledError err;
  std::vector<VerifierOptions> options;
  std::shared_ptr<ScriptedVerifier> last;

  VerifierBuilder Func() {
    return [this](const tdcontext::C&,
                  VerifierOptions opts) -> std::pair<std::shared_ptr<Verifier>, LabeledError> {
      options.push_back(std::move(opts));
      if (err) return {nullptr, err};
      last = std::make_shared<ScriptedVerifier>();
      return {last, nullptr};
    };
  }
};

}  // namespace tandry::scripted_verifier
