#include "testcluster/wire/sequence_checker.h"

#include <cstring>

#include "base/bytes.h"
#include "testcluster/core/value.h"
#include "testcluster/storage/store.h"

namespace testcluster {

SequenceChecker::~SequenceChecker() {
  if (thread_.joinable()) {
    thread_.request_stop();
    {
      base::MutexLock lock(mu_);
      wake_.notify_all();
    }
    thread_.join();
  }
}

void SequenceChecker::Start(const uint8_t* message, size_t length, size_t arrived) {
  if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  message_ = message;
  length_ = length;
  found_.clear();
  walked_.store(0);
  arrived_.store(arrived);
  base::MutexLock lock(mu_);
  job_ = true;
  done_ = false;
  wake_.notify_all();
}

std::vector<KnownSequence>& SequenceChecker::Finish(bool complete) {
  // A checker far behind (a busy machine) stops where it is: the rest is checked on several
  // threads by the insert, sooner than one thread would get there.
  if (!complete || length_ - walked_.load(std::memory_order_relaxed) > kHandOver) {
    arrived_.fetch_or(kStop, std::memory_order_release);
    arrived_.notify_one();
  }
  base::MutexLock lock(mu_);
  wake_.wait(lock, [this]() REQUIRES(mu_) { return done_; });
  job_ = false;
  return found_;
}

void SequenceChecker::Run(std::stop_token stop) {
  while (true) {
    {
      base::MutexLock lock(mu_);
      wake_.wait(lock, [&]() REQUIRES(mu_) { return (job_ && !done_) || stop.stop_requested(); });
      if (stop.stop_requested()) return;
    }
    Walk();
    base::MutexLock lock(mu_);
    done_ = true;
    wake_.notify_all();
  }
}

namespace {
// IdTable::Hash of a checked document's _id when it is the first element and a type an _id may
// have; 0 (not known) otherwise.
uint64_t LeadingIdHash(std::span<const uint8_t> doc) {
  static constexpr uint8_t kIdKey[] = {'_', 'i', 'd', 0};
  if (doc.size() < 9 || std::memcmp(doc.data() + 5, kIdKey, 4) != 0) return 0;
  auto type = static_cast<Type>(doc[4]);
  if (type == Type::kArray || type == Type::kRegex || type == Type::kUndefined) return 0;
  std::optional<TopLevelElement> id = FindTopLevel(doc, "_id");
  return id && id->begin == 4 ? IdTable::Hash(id->value) : 0;
}
}  // namespace

bool SequenceChecker::Await(size_t n) {
  while (true) {
    if (n > length_) return false;  // past the message: the walk ends there
    size_t now = arrived_.load(std::memory_order_acquire);
    if ((now & kStop) != 0) return false;
    if (now >= n) return true;
    arrived_.wait(now, std::memory_order_acquire);
  }
}

// The walk mirrors ParseOpMsg's framing: header, flag bits, then sections (kind 0: a body
// document; kind 1: int32 size, identifier, documents back to back). Anything it does not
// expect ends the walk; what it found so far stays a valid hint.
void SequenceChecker::Walk() {
  const uint8_t* m = message_;
  const size_t len = length_;
  if (!Await(kHeaderSize + 4)) return;
  uint32_t flags = base::LoadLE32(m + kHeaderSize);
  if (flags & ~uint32_t{kMsgMoreToCome | kMsgExhaustAllowed}) return;  // checksums, unknown bits
  size_t at = kHeaderSize + 4;
  while (at < len) {
    if (!Await(at + 5)) return;
    uint8_t kind = m[at++];
    auto size = static_cast<int32_t>(base::LoadLE32(m + at));
    if (size < 5 || static_cast<size_t>(size) > len - at) return;
    size_t end = at + static_cast<size_t>(size);
    if (kind == 0) {
      at = end;
      continue;
    }
    if (kind != 1) return;
    at += 4;
    // The identifier: short, so wait for the section's first few bytes or its end.
    size_t id_end = at;
    while (true) {
      if (id_end == end) return;
      if (!Await(id_end + 1)) return;
      if (m[id_end] == 0) break;
      ++id_end;
    }
    bool check =
        std::string_view(reinterpret_cast<const char*>(m + at), id_end - at) == "documents";
    at = id_end + 1;
    KnownSequence seq;
    seq.first = m + at;
    bool checking = check;
    // Cut short, the documents walked so far are still a hint (a prefix of the section).
    auto keep = [&] {
      if (!seq.documents.empty()) found_.push_back(std::move(seq));
    };
    while (at < end) {
      if (!Await(at + 4)) return keep();
      auto n = static_cast<int32_t>(base::LoadLE32(m + at));
      if (n < 5 || static_cast<size_t>(n) > end - at) return keep();
      std::span<const uint8_t> doc(m + at, static_cast<size_t>(n));
      if (checking) {
        if (!Await(at + doc.size())) return keep();
        if (ValidateDocument(doc)) {
          checking = false;  // the parse reports it; the rest is not worth checking
        } else {
          ++seq.checked;
          seq.id_hashes.push_back(LeadingIdHash(doc));
        }
      }
      seq.documents.push_back(doc);
      at += doc.size();
      walked_.store(at, std::memory_order_relaxed);
    }
    keep();
  }
}

}  // namespace testcluster
