#pragma once
// TxnGuard: the write transaction of one writing statement. It owns a store transaction
// when no outer one is open (committed by commit(), rolled back when the guard goes out of
// scope uncommitted), and is inert inside an outer transaction, whose owner decides.

#include "kelvobrain/store.h"
#include "kelvoengine/error.h"

namespace kelvoengine::exec {

class TxnGuard {
 public:
  static Result<TxnGuard> begin(kelvobrain::store::Store& store, bool outer_transaction_open);
  TxnGuard(TxnGuard&& other) noexcept;
  TxnGuard(const TxnGuard&) = delete;
  TxnGuard& operator=(const TxnGuard&) = delete;
  TxnGuard& operator=(TxnGuard&&) = delete;
  ~TxnGuard();

  // Commits an owned transaction (a failed commit is rolled back); inside an outer
  // transaction only marks the guard finished.
  Result<void> commit();
  bool owns_transaction() const { return owns_; }

 private:
  TxnGuard(kelvobrain::store::Store& store, bool owns) : store_(&store), owns_(owns) {}
  kelvobrain::store::Store* store_;
  bool owns_ = false;
  bool finished_ = false;
};

}  // namespace kelvoengine::exec
