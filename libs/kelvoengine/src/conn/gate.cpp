#include "kelvoengine/conn/gate.h"

#include "kelvoengine/conn/sql_text.h"
#include "kelvoengine/plan/statement.h"
#include "kelvoengine/text/ascii.h"
#include "kelvoengine/text/white_space.h"

namespace kelvoengine::conn {

GateResult RawConn::gate(bool& query_only, std::string_view sql) {
  const plan::Statement statement = plan::classify_statement(sql);
  const std::string& upper = statement.upper;
  GateResult out;
  if (upper.size() > 16 && upper.starts_with("PRAGMA QUERY_ONLY")) {
    if (upper.find('=') != std::string::npos) {
      query_only = is_on_flag(pragma_rhs(upper));
      out.kind = GateResult::Kind::Set;
    } else {
      out.kind = GateResult::Kind::Report;
      out.flag = query_only;
    }
    return out;
  }
  // Uses the classifier's writes verdict, so a read passes whatever the flag.
  if (query_only && statement.writes) {
    out.kind = GateResult::Kind::Reject;
    return out;
  }
  out.kind = GateResult::Kind::Pass;
  out.text = std::string(statement.text);
  return out;
}

}  // namespace kelvoengine::conn
