#include "core/transaction_cache.h"

namespace zelk::core {

TransactionCacheCell& transaction_cache() {
  // Leaked on purpose: module calls from other threads may still run while
  // the process exits, and nothing must be torn down under them.
  static TransactionCacheCell* const cache =
      new TransactionCacheCell{{}, TrMap(output::output_queue())};
  return *cache;
}

}  // namespace zelk::core
