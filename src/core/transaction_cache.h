// TRANSACTION_CACHE: the process-wide store of open transactions and its lock.
#pragma once

#include "core/rw_lock.h"
#include "core/tr_map.h"

namespace zelk::core {

struct TransactionCacheCell {
  RwLock lock;
  TrMap map;
};

// Created on first use, thread-safely, and never destroyed.
TransactionCacheCell& transaction_cache();

}  // namespace zelk::core
