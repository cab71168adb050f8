#include "base/reader_slots.h"

#include <chrono>
#include <thread>

#include "base/panic.h"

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

// Frees this thread's slot when the thread ends. A read during a later thread-exit destructor
// takes a slot again and keeps it.
struct SlotRelease {
  ~SlotRelease() {
    for (std::atomic<const void*>& r : t_slot->reading) r.store(nullptr, std::memory_order_relaxed);
    t_slot->depth = 0;
    t_slot->in_use.store(false, std::memory_order_release);
    t_slot = nullptr;
  }
};

}  // namespace

ReaderSlot& ThisThreadSlot() {
  if (t_slot == nullptr) [[unlikely]] {
    t_slot = TakeSlot();
    thread_local SlotRelease release;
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
