#pragma once
// StoreError: the error value of every fallible store operation.

#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

#include "support/result.h"

namespace kelvobrain {

struct StoreError {
  enum class Kind : std::uint8_t {
    Io,
    CrcMismatch,
    FreelistCorruption,
    Integrity,
    PageOutOfBounds,
    SnapshotFence,
  };

  Kind kind;
  // Io: the operating-system error (code) and its text.
  std::error_code io_code;
  // Io message; FreelistCorruption / Integrity / SnapshotFence detail.
  std::string detail;
  // CrcMismatch: page_no, expected (stored), actual (computed). PageOutOfBounds: page_no, db_size.
  std::uint32_t page_no = 0;
  std::uint32_t expected = 0;
  std::uint32_t actual = 0;
  std::uint32_t db_size = 0;

  static StoreError io(std::error_code code, std::string message);
  // From errno, with the system's text for it.
  static StoreError io_errno(int err);
  static StoreError crc_mismatch(std::uint32_t page_no, std::uint32_t expected,
                                 std::uint32_t actual);
  static StoreError freelist_corruption(std::string detail);
  static StoreError integrity(std::string detail);
  static StoreError page_out_of_bounds(std::uint32_t page_no, std::uint32_t db_size);
  static StoreError snapshot_fence(std::string detail);

  // The display text ("integrity violation: ...", "io error: ...", ...).
  std::string display() const;
  // The debug form: the variant name and its fields.
  std::string debug() const;
};

template <class T>
using Result = support::Result<T, StoreError>;
using support::err;

}  // namespace kelvobrain
