#include "kelvoengine/error.h"

#include <cstdio>

namespace kelvoengine {

EngineError EngineError::from_store(const kelvobrain::StoreError& e) {
  using SK = kelvobrain::StoreError::Kind;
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
      break;
  }
  return message;
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace kelvoengine
