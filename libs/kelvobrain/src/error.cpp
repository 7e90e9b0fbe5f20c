/*
 * Builds StoreError values for each failure kind and renders them as text. display gives the
 * message shown in reports such as the integrity check's lines, and debug gives a field-by-field
 * form.
 */
#include "kelvobrain/error.h"

#include <fmt/format.h>

#include <cstring>

namespace kelvobrain {

StoreError StoreError::io(std::error_code code, std::string message) {
  StoreError e{Kind::Io, code, std::move(message)};
  return e;
}

// The errno value is wrapped in std::generic_category, and its standard message becomes the detail
// text.
StoreError StoreError::io_errno(int error) {
  std::error_code code(error, std::generic_category());
  return io(code, code.message());
}

// A checksum error carries no detail text, only the page number and the two checksum values, which
// display prints itself.
StoreError StoreError::crc_mismatch(std::uint32_t page_no, std::uint32_t expected,
                                    std::uint32_t actual) {
  StoreError e{Kind::CrcMismatch, {}, {}};
  e.page_no = page_no;
  e.expected = expected;
  e.actual = actual;
  return e;
}

StoreError StoreError::freelist_corruption(std::string detail) {
  return StoreError{Kind::FreelistCorruption, {}, std::move(detail)};
}

StoreError StoreError::integrity(std::string detail) {
  return StoreError{Kind::Integrity, {}, std::move(detail)};
}

StoreError StoreError::page_out_of_bounds(std::uint32_t page_no, std::uint32_t db_size) {
  StoreError e{Kind::PageOutOfBounds, {}, {}};
  e.page_no = page_no;
  e.db_size = db_size;
  return e;
}

StoreError StoreError::snapshot_fence(std::string detail) {
  return StoreError{Kind::SnapshotFence, {}, std::move(detail)};
}

std::string StoreError::display() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("io error: {}", detail);
    case Kind::CrcMismatch:
      // {:#010x} prints each checksum as 0x followed by eight zero-padded hex digits.
      return fmt::format("checksum mismatch on page {} (expected {:#010x}, got {:#010x})", page_no,
                         expected, actual);
    case Kind::FreelistCorruption:
      return fmt::format("freelist corruption: {}", detail);
    case Kind::Integrity:
      return fmt::format("integrity violation: {}", detail);
    case Kind::PageOutOfBounds:
      return fmt::format("page {} out of bounds (db_size={})", page_no, db_size);
    case Kind::SnapshotFence:
      // A snapshot-fence error shows its detail as is, with no prefix.
      return detail;
  }
  return "unknown store error";
}

std::string StoreError::debug() const {
  switch (kind) {
    case Kind::Io:
      // {:?} prints the detail as a quoted, escaped string, so control characters in messages stay
      // visible.
      return fmt::format("Io {{ code: {}, message: {:?} }}", io_code.value(), detail);
    case Kind::CrcMismatch:
      return fmt::format("CrcMismatch {{ page_no: {}, expected: {}, actual: {} }}", page_no,
                         expected, actual);
    case Kind::FreelistCorruption:
      return fmt::format("FreelistCorruption {{ detail: {:?} }}", detail);
    case Kind::Integrity:
      return fmt::format("Integrity {{ detail: {:?} }}", detail);
    case Kind::PageOutOfBounds:
      return fmt::format("PageOutOfBounds {{ page_no: {}, db_size: {} }}", page_no, db_size);
    case Kind::SnapshotFence:
      return fmt::format("SnapshotFence {{ detail: {:?} }}", detail);
  }
  return "Unknown";
}

}  // namespace kelvobrain
