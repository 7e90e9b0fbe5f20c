#pragma once
// The workload both crash tests run: transaction t writes key t (some values spill), deletes
// key t - 5 when t % 3 == 0, and stores t under the counter key, so the committed content
// after any number of transactions is known exactly.

#include <cstdint>
#include <map>
#include <optional>

#include "kelvobrain/value.h"

namespace kelvobrain::testing::crash_workload {

using codec::Bytes;

inline constexpr std::int64_t kCounterKey = 0;

inline Bytes value_for(std::uint64_t t) {
  const std::size_t len = t % 7 == 0 ? 9000 + t % 5000 : 20 + t % 300;  // some spill
  Bytes v(len);
  for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<std::uint8_t>(t * 31 + i);
  return v;
}

inline Bytes counter_bytes(std::uint64_t t) {
  Bytes c(8);
  for (int i = 0; i < 8; ++i) c[i] = static_cast<std::uint8_t>(t >> (56 - 8 * i));
  return c;
}

// The committed content after transactions 1..c.
inline std::map<std::int64_t, Bytes> expected_after(std::uint64_t c) {
  std::map<std::int64_t, Bytes> m;
  for (std::uint64_t t = 1; t <= c; ++t) {
    m[static_cast<std::int64_t>(t)] = value_for(t);
    if (t % 3 == 0 && t > 5) m.erase(static_cast<std::int64_t>(t - 5));
  }
  if (c > 0) m[kCounterKey] = counter_bytes(c);
  return m;
}

inline std::uint64_t counter_of(const std::optional<Bytes>& v) {
  if (!v) return 0;
  std::uint64_t c = 0;
  for (std::uint8_t b : *v) c = (c << 8) | b;
  return c;
}

}  // namespace kelvobrain::testing::crash_workload
