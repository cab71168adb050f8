#include "base/reader_slots.h"

#include <pthread.h>

#include <chrono>
#include <thread>

#include "base/panic.h"
#include "base/thread_exit.h"

namespace base {
namespace {

// Every slot ever made, newest first. Linked with sequentially consistent operations: a writer
// that does not find a new slot in the list read the list before the slot was linked, so the
// slot's first announcement comes after the writer's replacement and its check sees that.
std::atomic<ReaderSlot*> g_slots{nullptr};

ReaderSlot* TakeSlot() {
  for (ReaderSlot* s = g_slots.load(std::memory_order_seq_cst); s != nullptr; s = s->next) {
    bool free = false;
    if (!s->in_use.load(std::memory_order_relaxed) &&
        s->in_use.compare_exchange_strong(free, true, std::memory_order_acquire)) {
      return s;
    }
  }
  // Never freed: a slot outlives its thread and goes to the next one.
  auto* s = new ReaderSlot;
  s->in_use.store(true, std::memory_order_relaxed);
  ReaderSlot* head = g_slots.load(std::memory_order_relaxed);
  do {
    s->next = head;
  } while (!g_slots.compare_exchange_weak(head, s, std::memory_order_seq_cst,
                                          std::memory_order_relaxed));
  return s;
}

thread_local ReaderSlot* t_slot = nullptr;

// Frees this thread's slot when the thread ends (the value of the key below is the slot).
void ReleaseSlot(void* p) {
  auto* slot = static_cast<ReaderSlot*>(p);
  for (std::atomic<const void*>& r : slot->reading) r.store(nullptr, std::memory_order_relaxed);
  slot->depth = 0;
  slot->in_use.store(false, std::memory_order_release);
  if (t_slot == slot) t_slot = nullptr;
}

// The release at thread exit is a pthread key's destructor (base/thread_exit.h), so the first read
// registers nothing with the C++ runtime. A read during a later thread-exit destructor takes a
// slot again, and the key gives it back once more (a slot taken after the C library's last round
// of key destructors is kept).
pthread_key_t SlotReleaseKey() {
  static const pthread_key_t key = base::NewThreadExitKey(&ReleaseSlot, "reader slots");
  return key;
}

}  // namespace

ReaderSlot& ThisThreadSlot() {
  if (t_slot == nullptr) [[unlikely]] {
    ReaderSlot* slot = TakeSlot();
    // Without a release at exit the slot stays taken, which costs a slot, not correctness.
    (void)pthread_setspecific(SlotReleaseKey(), slot);
    t_slot = slot;
  }
  return *t_slot;
}

std::atomic<const void*>& EnterPin(ReaderSlot& slot) {
  if (slot.depth == kMaxNestedPins) base::Panic("too many nested read pins on one thread");
  return slot.reading[slot.depth++];
}

void WaitUntilUnread(const void* p) {
  for (ReaderSlot* s = g_slots.load(std::memory_order_seq_cst); s != nullptr; s = s->next) {
    for (const std::atomic<const void*>& reading : s->reading) {
      // Reads are a few field copies, so a short spin usually ends the wait; a reader the kernel
      // has preempted mid-read can take a time slice or more, which the sleeps leave to it.
      for (int round = 0; reading.load(std::memory_order_seq_cst) == p; ++round) {
        if (round < 64) {
          std::this_thread::yield();
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      }
    }
  }
}

}  // namespace base
