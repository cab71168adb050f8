// Lets readers use a published object without any lock, and lets a writer wait until no reader
// uses an object it is about to change or drop. Each thread announces the objects it reads in a
// slot of its own (its own cache line, so readers never write a line another thread writes); a
// writer publishes the replacement first and then waits until no slot names the old object.
//
//   {
//     ReadPin<View> pin(published);   // never waits
//     use(*pin.get());
//   }
//   ...                               // writer: published.store(next); WaitUntilUnread(old);
//
// Pins nest: a thread may pin another object (of the same or of another holder) while it holds a
// pin, up to kMaxNestedPins at once, and must end them in reverse order (scoped pins do). Every
// operation may be called from any thread.

#pragma once

#include <atomic>
#include <cstddef>

namespace base {

// How many pins one thread may hold at the same time; one more stops the process.
inline constexpr size_t kMaxNestedPins = 4;

// One thread's announcements. Slots are never freed: a thread that ends hands its slot to the next
// thread that reads, so there are as many as threads have read at the same time.
struct alignas(64) ReaderSlot {
  // The objects this thread reads now, innermost pin last; null where no pin is.
  std::atomic<const void*> reading[kMaxNestedPins] = {};
  // The pins this thread holds now; written and read by the owning thread only.
  size_t depth = 0;
  std::atomic<bool> in_use{false};
  // The next slot of the list; set before the slot is linked in and constant afterwards.
  ReaderSlot* next = nullptr;
};

// This thread's slot, taken on its first read.
ReaderSlot& ThisThreadSlot();

// The announcement a new pin of this thread uses (the next level of its slot). Stops the process
// when the thread holds kMaxNestedPins pins already.
std::atomic<const void*>& EnterPin(ReaderSlot& slot);

// Returns once no reader reads `p`: every read that could have obtained `p` has ended. Only reads
// that validated `p` while it was published count, so `p` must already be unpublished (replaced by
// a sequentially consistent store) when this is called; later reads cannot obtain it. REQUIRES:
// the calling thread holds no pin on `p` itself.
void WaitUntilUnread(const void* p);

// Reads the object published in `published` and keeps the writers' waits from passing it until the
// pin ends. The announcement and the check that it still holds are sequentially consistent, like
// the writer's store of a replacement and its reading of the slots: either the writer sees this
// announcement or this pin sees the replacement and announces that instead.
template <class T>
class ReadPin {
 public:
  explicit ReadPin(const std::atomic<const T*>& published)
      : slot_(ThisThreadSlot()), reading_(EnterPin(slot_)) {
    const T* p = published.load(std::memory_order_acquire);
    for (;;) {
      reading_.store(p, std::memory_order_seq_cst);
      const T* again = published.load(std::memory_order_seq_cst);
      if (again == p) break;
      p = again;
    }
    p_ = p;
  }
  ~ReadPin() {
    reading_.store(nullptr, std::memory_order_release);
    --slot_.depth;
  }
  ReadPin(const ReadPin&) = delete;
  ReadPin& operator=(const ReadPin&) = delete;

  // Valid until the pin ends.
  const T* get() const { return p_; }

 private:
  ReaderSlot& slot_;
  std::atomic<const void*>& reading_;
  const T* p_;
};

// Owns an object that is no longer published and frees it once no reader is left on it, when the
// holder ends or is given another. Declared before the lock under which the object was replaced,
// it waits after that lock is released, holding up nobody but its own thread.
template <class T>
class Retired {
 public:
  Retired() = default;
  ~Retired() { take(nullptr); }
  Retired(const Retired&) = delete;
  Retired& operator=(const Retired&) = delete;
  // Frees the object held before (after its wait), then holds p. REQUIRES: p is unpublished.
  Retired& operator=(const T* p) {
    take(p);
    return *this;
  }

 private:
  void take(const T* p) {
    if (p_ != nullptr) {
      WaitUntilUnread(p_);
      delete p_;
    }
    p_ = p;
  }
  const T* p_ = nullptr;
};

}  // namespace base
