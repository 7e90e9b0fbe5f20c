#pragma once
// The benchmark tools' way out: a store error ends the tool with its text.

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "kelvobrain/error.h"

namespace kelvobrain::bench {

template <class T>
T must(Result<T> r) {
  if (!r.ok()) {
    std::fprintf(stderr, "store error: %s\n", r.error().display().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

inline void must(Result<void> r) {
  if (!r.ok()) {
    std::fprintf(stderr, "store error: %s\n", r.error().display().c_str());
    std::exit(1);
  }
}

}  // namespace kelvobrain::bench
