/*
 * Maps store failures onto engine error kinds and builds the displayed text, prefixing corrupt and
 * io messages with their category.
 */
#include "kelvoengine/error.h"

#include <cstdio>

#include "support/debug_quote.h"

namespace kelvoengine {

EngineError EngineError::from_store(const kelvobrain::StoreError& e) {
  using SK = kelvobrain::StoreError::Kind;
  // Checksum, freelist, integrity and bounds failures all become Corrupt, told apart only by their
  // CorruptKind; the message is always the store's display text.
  switch (e.kind) {
    case SK::Io:
      return io(e.display());
    case SK::CrcMismatch:
      return corrupt(e.display(), CorruptKind::ChecksumMismatch);
    case SK::FreelistCorruption:
      return corrupt(e.display(), CorruptKind::FreelistCorruption);
    case SK::Integrity:
      return corrupt(e.display(), CorruptKind::IntegrityViolation);
    case SK::PageOutOfBounds:
      return corrupt(e.display(), CorruptKind::PageOutOfBounds);
    case SK::SnapshotFence:
      return snapshot_fence(e.display());
  }
  // A kind value outside the listed cases falls through to a plain Sql error.
  return sql(e.display());
}

std::string EngineError::display() const {
  switch (kind) {
    case Kind::Corrupt:
      return "storage corruption: " + message;
    case Kind::Io:
      return "storage io error: " + message;
    case Kind::Sql:
    case Kind::Programming:
    case Kind::SnapshotFence:
      // These kinds show their message with no prefix.
      break;
  }
  return message;
}

std::string debug_quote(std::string_view text) { return support::debug_quote(text); }

}  // namespace kelvoengine
