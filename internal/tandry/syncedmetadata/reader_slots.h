// Lets readers use a published object without any lock, and lets a writer wait until no reader
// uses an object it is about to change or drop. Each thread announces the one object it reads in a
// slot of its own (its own cache line, so readers never write a line another thread writes); a
// writer publishes the replacement first and then waits until no slot names the old object. Not
// part of this directory's interface.
//
//   const View* v;
//   {
//     ReadPin<View> pin(published);   // never waits
//     use(*pin.get());
//   }
//   ...                               // writer: published.store(next); WaitUntilUnread(old);
//
// A thread holds at most one pin at a time (the holder's re-entry guard makes sure of that).

#pragma once

#include <atomic>

namespace tandry::syncedmetadata::internal {

// One thread's announcement. Slots are never freed: a thread that ends hands its slot to the next
// thread that reads, so there are as many as threads have read at the same time.
struct alignas(64) ReaderSlot {
  // The object this thread reads now, null between reads.
  std::atomic<const void*> reading{nullptr};
  std::atomic<bool> in_use{false};
  // The next slot of the list; set before the slot is linked in and constant afterwards.
  ReaderSlot* next = nullptr;
};

// This thread's slot, taken on its first read.
ReaderSlot& ThisThreadSlot();

// Returns once no reader reads `p`: every read that could have obtained `p` has ended. Only reads
// that validated `p` while it was published count, so `p` must already be unpublished (replaced by
// a sequentially consistent store) when this is called; later reads cannot obtain it.
void WaitUntilUnread(const void* p);

// Reads the object published in `published` and keeps the writers' waits from passing it until the
// pin ends. The announcement and the check that it still holds are sequentially consistent, like
// the writer's store of a replacement and its reading of the slots: either the writer sees this
// announcement or this pin sees the replacement and announces that instead.
template <class T>
class ReadPin {
 public:
  explicit ReadPin(const std::atomic<const T*>& published) : slot_(ThisThreadSlot()) {
    const T* p = published.load(std::memory_order_acquire);
    for (;;) {
      slot_.reading.store(p, std::memory_order_seq_cst);
      const T* again = published.load(std::memory_order_seq_cst);
      if (again == p) break;
      p = again;
    }
    p_ = p;
  }
  ~ReadPin() { slot_.reading.store(nullptr, std::memory_order_release); }
  ReadPin(const ReadPin&) = delete;
  ReadPin& operator=(const ReadPin&) = delete;

  // Valid until the pin ends.
  const T* get() const { return p_; }

 private:
  ReaderSlot& slot_;
  const T* p_;
};

}  // namespace tandry::syncedmetadata::internal
