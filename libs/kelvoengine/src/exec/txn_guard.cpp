/*
 * Begins, commits or rolls back one writing statement's store transaction. It opens one only when
 * no outer transaction is open, and a guard made inside an outer transaction never touches the
 * store.
 */
#include "kelvoengine/exec/txn_guard.h"

namespace kelvoengine::exec {

Result<TxnGuard> TxnGuard::begin(kelvobrain::store::Store& store, bool outer_transaction_open) {
  if (outer_transaction_open) return TxnGuard(store, false);
  auto begun = store.begin_write();
  if (!begun.ok()) return err(EngineError::from_store(begun.error()));
  return TxnGuard(store, true);
}

TxnGuard::TxnGuard(TxnGuard&& other) noexcept
    : store_(other.store_), owns_(other.owns_), finished_(other.finished_) {
  // Marking the moved-from guard finished stops its destructor from rolling back the transaction
  // that this guard now holds.
  other.finished_ = true;
}

TxnGuard::~TxnGuard() {
  if (owns_ && !finished_) (void)store_->rollback();
}

Result<void> TxnGuard::commit() {
  if (!owns_) {
    finished_ = true;
    return {};
  }
  auto committed = store_->commit();
  if (!committed.ok()) {
    if (!finished_) (void)store_->rollback();
    finished_ = true;
    return err(EngineError::from_store(committed.error()));
  }
  finished_ = true;
  return {};
}

}  // namespace kelvoengine::exec
