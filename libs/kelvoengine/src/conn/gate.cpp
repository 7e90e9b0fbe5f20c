#include "kelvoengine/conn/gate.h"

#include "kelvoengine/conn/sql_text.h"
#include "kelvoengine/parser/lexer.h"
#include "kelvoengine/text/ascii.h"
#include "kelvoengine/text/white_space.h"

namespace kelvoengine::conn {

GateResult RawConn::gate(bool& query_only, std::string_view sql) {
  const std::string_view trimmed = text::trim_white_space(sql);
  const std::string upper = text::ascii_upper(trimmed);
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
  if (query_only && is_write_sql(upper)) {
    out.kind = GateResult::Kind::Reject;
    return out;
  }
  out.kind = GateResult::Kind::Pass;
  out.text = std::string(trimmed);
  return out;
}

}  // namespace kelvoengine::conn
