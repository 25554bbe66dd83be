/*
 * A walk from an id's home slot, wrapping through the mask, ends at its key or at a free slot;
 * insert keeps at least half the slots free, so there is one to end at. The slots own their
 * transactions from insert until remove hands them out or the destructor deletes them.
 */
#include "core/store/tr_map.h"

namespace zelk::core {

namespace {
constexpr std::size_t kInitialSlots = 16;  // a power of two
constexpr unsigned log2_of(std::size_t n) {
  unsigned bits = 0;
  while ((std::size_t{1} << bits) < n) ++bits;
  return bits;
}
}  // namespace

// 16 slots give a shift of 60, so the top 4 bits of the hash pick the slot.
TrMap::TrMap() : slots_(kInitialSlots), shift_(64 - log2_of(kInitialSlots)) {}

TrMap::~TrMap() {
  for (Slot& slot : slots_) delete slot.value;
}

Transaction* TrMap::probe(std::uint64_t id) const noexcept {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home(id);; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (!slot.value) return nullptr;
    if (slot.key == id) return slot.value;
  }
}

void TrMap::grow() {
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  // One more hash bit for the doubled array. The memo points at a transaction, not a slot, so it
  // survives the move.
  shift_ -= 1;
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (!slot.value) continue;
    std::size_t i = home(slot.key);
    while (slots_[i].value) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void TrMap::insert(std::uint64_t id, std::unique_ptr<Transaction> txn) {
  if ((count_ + 1) * 2 > slots_.size()) grow();  // load factor at most one half
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home(id);
  while (slots_[i].value) i = (i + 1) & mask;
  slots_[i] = Slot{id, txn.release()};
  ++count_;
}

std::unique_ptr<Transaction> TrMap::remove(std::uint64_t id) noexcept {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home(id);
  while (slots_[i].value && slots_[i].key != id) i = (i + 1) & mask;
  if (!slots_[i].value) return nullptr;

  std::unique_ptr<Transaction> removed(slots_[i].value);
  // Otherwise find could return the transaction after its new owner has freed it.
  if (memo_ == removed.get()) memo_ = nullptr;
  // Backward-shift deletion: pull later members of the probe run into the
  // hole, so lookups never need tombstones.
  for (std::size_t j = (i + 1) & mask; slots_[j].value; j = (j + 1) & mask) {
    std::size_t k = home(slots_[j].key);
    // An entry stays if its home lies after the hole, up to j, going round. With the hole at 15
    // and j at 0, home 15 moves and home 0 stays.
    bool stays = (i <= j) ? (i < k && k <= j) : (i < k || k <= j);
    if (!stays) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i] = Slot{};
  --count_;
  return removed;
}

}  // namespace zelk::core
