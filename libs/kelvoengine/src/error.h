#pragma once
// EngineError: the single error value of the SQL engine. The kind decides the displayed
// prefix and the Python exception class the binding layer raises.

#include <cstdint>
#include <string>
#include <string_view>

#include "kelvobrain/error.h"
#include "support/result.h"

namespace kelvoengine {

struct EngineError {
  enum class Kind : std::uint8_t { Sql, Programming, Corrupt, Io, SnapshotFence };
  // Corrupt only: which store corruption it came from.
  enum class CorruptKind : std::uint8_t {
    ChecksumMismatch = 0,
    FreelistCorruption = 1,
    IntegrityViolation = 2,
    PageOutOfBounds = 3,
  };

  Kind kind = Kind::Sql;
  std::string message;
  CorruptKind corrupt_kind = CorruptKind::ChecksumMismatch;

  static EngineError sql(std::string message) { return {Kind::Sql, std::move(message)}; }
  static EngineError programming(std::string message) {
    return {Kind::Programming, std::move(message)};
  }
  static EngineError corrupt(std::string message, CorruptKind k) {
    return {Kind::Corrupt, std::move(message), k};
  }
  static EngineError io(std::string message) { return {Kind::Io, std::move(message)}; }
  static EngineError snapshot_fence(std::string message) {
    return {Kind::SnapshotFence, std::move(message)};
  }
  // A store failure seen by the engine; the message is the store's own display text.
  static EngineError from_store(const kelvobrain::StoreError& e);

  // "storage corruption: ..." / "storage io error: ..." / the bare message.
  std::string display() const;
};

template <class T>
using Result = support::Result<T, EngineError>;
using support::err;

// `text` in double quotes with debug escaping: backslash, double quote and control
// characters escaped ("a\"b" for a"b), as the engine's messages quote names and input.
std::string debug_quote(std::string_view text);

}  // namespace kelvoengine
