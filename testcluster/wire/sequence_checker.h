// Checks the document sequences of a large OP_MSG while the rest of it is still arriving, on a
// thread of its own, so that little is left to check once the last byte is in. The reader reads
// into a buffer that does not move and only publishes how many bytes have arrived (Arrived);
// the checker follows that count, walks the sections as far as the bytes go and runs the
// checks of ValidateDocument over each document of a "documents" sequence (and hashes its _id
// as an insert would).
//
// What it finds is a hint: ParseOpMsg and the insert path take the document boundaries and the
// checked prefix from it and do the rest (and every error) themselves, so an odd message (a
// checksum, a fault, an unknown section) simply leaves more for them.
//
// Thread-safety: one reader thread drives a checker (Start, Arrived, Finish); the checker's own
// thread is internal.

#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "testcluster/wire/wire.h"

namespace testcluster {

class SequenceChecker {
 public:
  SequenceChecker() = default;
  SequenceChecker(const SequenceChecker&) = delete;
  SequenceChecker& operator=(const SequenceChecker&) = delete;
  ~SequenceChecker();

  // Begins following the message at `message` (`length` bytes, of which `arrived` are in).
  // The bytes must stay where they are until Finish returns.
  void Start(const uint8_t* message, size_t length, size_t arrived);
  // Publishes that the first `arrived` bytes are in.
  void Arrived(size_t arrived) {
    arrived_.store(arrived, std::memory_order_release);
    arrived_.notify_one();
  }
  // Waits for the checker to be done with the message. `complete` when all of its bytes arrived:
  // it finishes the walk, unless it is more than kHandOver bytes behind, when it stops at the
  // next document as it does for a message that will not be used. Returns the sequences it
  // walked, whole or a prefix of them; the caller may move from them until the next Start.
  std::vector<KnownSequence>& Finish(bool complete);

 private:
  void Run(std::stop_token stop);
  void Walk();
  // Waits until the first n bytes are in; false when the message is given up (or stopping).
  bool Await(size_t n);

  base::Mutex mu_;
  std::condition_variable_any wake_;  // a job started, a job done, or stopping
  bool job_ GUARDED_BY(mu_) = false;  // a message is being followed
  bool done_ GUARDED_BY(mu_) = false;
  // How far behind the checker may be when the last byte is in and still finish alone.
  static constexpr size_t kHandOver = size_t{4} << 20;
  // Bytes in, with kStop set once Finish wants the walk to end.
  static constexpr size_t kStop = size_t{1} << 63;
  std::atomic<size_t> arrived_{0};
  std::atomic<size_t> walked_{0};  // the end of the last document walked
  // The job; set by Start before job_, read by the checker thread until it sets done_.
  const uint8_t* message_ = nullptr;
  size_t length_ = 0;
  std::vector<KnownSequence> found_;
  std::jthread thread_;  // started by the first Start; last, so it stops before the rest goes
};

}  // namespace testcluster
