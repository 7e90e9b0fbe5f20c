#pragma once
// The read-only gate of the Python auto-commit adapter: answers PRAGMA query_only itself
// and refuses writes while its flag is set. It never runs a statement.

#include <string>
#include <string_view>

namespace kelvoengine::conn {

struct GateResult {
  enum class Kind { Set, Report, Reject, Pass };
  Kind kind = Kind::Pass;
  bool flag = false;  // Report: the current flag
  std::string text;   // Pass: the trimmed statement in the caller's letter case
};

class RawConn {
 public:
  // Applies the gate to `sql`; a "PRAGMA QUERY_ONLY = v" statement updates `query_only`.
  static GateResult gate(bool& query_only, std::string_view sql);
};

}  // namespace kelvoengine::conn
