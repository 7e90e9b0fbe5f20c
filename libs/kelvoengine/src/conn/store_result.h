#pragma once
// A store result as an engine result (store errors converted by EngineError::from_store).

#include <type_traits>
#include <utility>

#include "kelvobrain/error.h"
#include "kelvoengine/error.h"

namespace kelvoengine::conn {

template <class T>
Result<T> store_result(kelvobrain::Result<T> r) {
  if (!r.ok()) return err(EngineError::from_store(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

}  // namespace kelvoengine::conn
