/*
 * Keeps the schema as the engine sees it and builds it from DDL text. apply_ddl sends each DDL
 * kind to an apply_* method, which tokenizes the SQL with Walker and updates four containers that
 * must stay in step. These are tables (ordered name and column pairs), indexes keyed by table
 * name, table_sql holding the stored CREATE TABLE text, and rootpages; rename and drop move or
 * erase the entry in each. Lookups such as table_info, index_list and sqlite_master_rows read
 * these back as rows, and affinity_for and coerce_affinity map declared types to affinities and
 * convert values to them.
 */
#include "kelvoengine/catalog/catalog.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_set>

#include "kelvoengine/text/ascii.h"
#include "kelvoengine/text/float_text.h"
#include "kelvoengine/text/hex.h"
#include "kelvoengine/text/numeric.h"

namespace kelvoengine::catalog {

using lexer::TokenKind;
using text::iequals_ascii;

namespace {

// Whitespace here is space plus the range from tab to carriage return: tab, newline, vertical tab,
// form feed and carriage return.
std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Column names match ignoring ASCII case, so "Id" and "ID" count as the same column.
bool has_column(const Catalog::Columns& cols, std::string_view name) {
  return std::any_of(cols.begin(), cols.end(),
                     [&](const ColumnMeta& c) { return text::iequals_ascii(c.name, name); });
}

EngineError duplicate_column(std::string_view name) {
  return EngineError::sql("duplicate column name: " + std::string(name));
}

// Past the rest of an element that was not understood: up to the "," or ")" that ends it.
void skip_to_element_end(Walker& w) {
  // The stopping comma or ")" is left unconsumed so the caller's loop sees it. A ")" at depth 0
  // returns before any decrement, so the table's closing parenthesis is never passed. Example: in
  // "REFERENCES p(b), x INT", the group (b) moves depth to 1 and back to 0, and then the comma
  // stops the walk.
  int depth = 0;
  while (!w.at_end()) {
    const lexer::Token& t = w.current();
    if (depth == 0 && (t.is_punct(',') || t.is_punct(')'))) return;
    if (t.is_punct('(')) ++depth;
    if (t.is_punct(')')) --depth;
    w.advance();
  }
}

// The DEFAULT value: one token, or a parenthesised group, whose closing parenthesis must
// not be taken for the end of the table. A group of one token is that token's value;
// a longer group is kept as its text.
Value read_default(Walker& w) {
  if (!w.current().is_punct('(')) return parse_default(w);
  w.advance();
  // Example: in "DEFAULT (5)" the token after 5 is ")", so 5 is parsed as an integer; "DEFAULT (1
  // + 2)" falls through and becomes the text "1 + 2".
  if (w.peek_token(1).is_punct(')') && !w.at_end()) {
    Value v = parse_default(w);
    w.advance();  // ")"
    return v;
  }
  std::string text;
  // Depth starts at 1 for the "(" already passed, nested groups raise it, and only the ")" that
  // brings it back to 0 ends the loop. Tokens are joined by single spaces, whatever spacing the
  // SQL had.
  int depth = 1;
  while (!w.at_end()) {
    if (w.current().is_punct('(')) ++depth;
    if (w.current().is_punct(')') && --depth == 0) break;
    if (!text.empty()) text += ' ';
    text += w.peek_raw();
    w.advance();
  }
  w.advance();  // ")"
  return Value::text(std::move(text));
}

// Column constraints after the name and type; stops at "," / ")" or an unknown word.
Result<void> read_column_constraints(Walker& w, ColumnMeta& col) {
  while (!w.at_end()) {
    // UNIQUE and AUTOINCREMENT are consumed with no effect. An unknown word, or a "," or ")",
    // returns success with the walker left there, and the caller's skip_to_element_end passes the
    // rest.
    const std::string word = w.peek_upper();
    if (word == "NOT") {
      w.advance();
      ZV_TRY(w.expect("NULL"));
      col.nullable = false;
    } else if (word == "PRIMARY") {
      w.advance();
      ZV_TRY(w.expect("KEY"));
      col.pk = true;
    } else if (word == "UNIQUE" || word == "AUTOINCREMENT") {
      w.advance();
    } else if (word == "DEFAULT") {
      w.advance();
      // The default takes the column's affinity: on an INTEGER column, DEFAULT '42' is read as the
      // text "42" and stored as the integer 42.
      col.default_value = coerce_affinity(read_default(w), col.type);
    } else if (word == "REFERENCES") {
      w.advance();
      // Skips the referenced table's name, then its optional column list in parentheses.
      w.advance();  // the referenced table
      if (w.current().is_punct('(')) w.skip_group();
    } else {
      return {};
    }
  }
  return {};
}

}  // namespace

// The message names the table through debug_quote and, when a suffix is given, appends it, e.g.
// "in DROP TABLE".
EngineError unknown_table(std::string_view table, std::string_view suffix) {
  std::string msg = "catalog: unknown table " + debug_quote(table);
  if (!suffix.empty()) msg += " " + std::string(suffix);
  return EngineError::sql(std::move(msg));
}

// ---- Walker ----

Result<Walker> Walker::over(std::string_view sql) { return Walker(ZV_TRY(lexer::tokenize(sql))); }

// Any word that is not one of the eight constraint keywords counts as a type. Only one token is
// taken, so in "DOUBLE PRECISION" the type is "DOUBLE".
bool Walker::peek_is_type_token() const {
  if (!current().is_word()) return false;
  static constexpr std::array<std::string_view, 8> kNotTypes = {
      "NOT", "CHECK", "UNIQUE", "PRIMARY", "DEFAULT", "REFERENCES", "CONSTRAINT", "AUTOINCREMENT"};
  const std::string upper = peek_upper();
  return std::find(kNotTypes.begin(), kNotTypes.end(), upper) == kNotTypes.end();
}

Result<void> Walker::expect(std::string_view word) {
  // The token is compared after upper-casing, so word must be given in upper case, or as
  // punctuation such as "(", to match.
  if (peek_upper() == word) {
    advance();
    return {};
  }
  return err(
      EngineError::sql("DDL: expected " + debug_quote(word) + ", got " + debug_quote(peek_raw())));
}

// Walks forward to the first "(" and then past its balanced group, closing ")" included; with no
// "(" ahead it stops at the end. Example: on "CHECK (a > (b))", depth goes 1, 2, 1, 0 and the
// walker ends just after the last ")".
void Walker::skip_group() {
  while (!at_end() && !current().is_punct('(')) advance();
  int depth = 0;
  while (!at_end()) {
    if (current().is_punct('(')) ++depth;
    if (current().is_punct(')')) --depth;
    advance();
    if (depth == 0) return;
  }
}

// ---- affinity and values ----

std::string affinity_for(std::string_view declared_type) {
  // Patterns match as substrings in table order and the first hit wins: "BIGINT" contains "INT"
  // and maps to INTEGER, and "VARCHAR" maps to TEXT. A type containing no listed pattern, such as
  // "JSON", falls back to TEXT.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTable = {{
      {"INTEGER", "INTEGER"},
      {"INT", "INTEGER"},
      {"REAL", "REAL"},
      {"FLOAT", "REAL"},
      {"DOUBLE", "REAL"},
      {"BLOB", "BLOB"},
      {"NONE", "BLOB"},
      {"NUMERIC", "NUMERIC"},
      {"DECIMAL", "NUMERIC"},
      {"BOOLEAN", "NUMERIC"},
      {"DATE", "NUMERIC"},
      {"DATETIME", "NUMERIC"},
      {"TEXT", "TEXT"},
      {"CHAR", "TEXT"},
      {"CLOB", "TEXT"},
      {"VARCHAR", "TEXT"},
  }};
  const std::string upper = text::ascii_upper(declared_type);
  for (const auto& [pattern, affinity] : kTable)
    if (upper.find(pattern) != std::string::npos) return std::string(affinity);
  return "TEXT";
}

Value coerce_affinity(Value value, std::string_view affinity) {
  // Null and blob values, and any value under BLOB affinity, pass through unchanged.
  if (value.is_null() || value.is_blob() || affinity == "BLOB") return value;
  if (affinity == "INTEGER" || affinity == "NUMERIC") {
    // A real becomes an integer only when it is finite and whole: 2.0 becomes 2 while 2.5 stays
    // real. saturating_i64 bounds values beyond the integer range.
    if (value.is_real()) {
      double d = value.as_real();
      if (std::isfinite(d) && std::trunc(d) == d) return Value::integer(numeric::saturating_i64(d));
      return value;
    }
    if (value.is_text()) {
      // Text tries integer parsing first, then float. Under INTEGER, "3.0" becomes the integer 3;
      // under NUMERIC it becomes the real 3.0. Text that parses as neither stays text.
      if (auto i = numeric::parse_i64(value.as_text())) return Value::integer(*i);
      if (auto d = numeric::parse_f64(value.as_text())) {
        if (affinity == "INTEGER" && std::isfinite(*d) && std::trunc(*d) == *d)
          return Value::integer(numeric::saturating_i64(*d));
        return Value::real(*d);
      }
    }
    return value;
  }
  if (affinity == "REAL") {
    if (value.is_integer()) return Value::real(static_cast<double>(value.as_integer()));
    if (value.is_text())
      if (auto d = numeric::parse_f64(value.as_text())) return Value::real(*d);
    return value;
  }
  if (affinity == "TEXT") {
    if (value.is_integer()) return Value::text(std::to_string(value.as_integer()));
    if (value.is_real()) return Value::text(text::render_float_text(value.as_real()));
  }
  // Unknown affinity names, and values that no branch above converts, come back unchanged.
  return value;
}

Value parse_default(Walker& w) {
  const lexer::Token& t = w.current();
  if (t.kind == TokenKind::Blob) {
    // A blob token's text wraps the hex digits in the X' prefix and a closing quote. substr drops
    // two characters at the front and one at the back to leave the digits, and digits that fail to
    // decode give an empty blob.
    std::string_view digits = std::string_view(t.text).substr(2, t.text.size() - 3);
    auto bytes = text::decode_hex(digits);
    w.advance();
    return Value::blob(bytes ? std::move(*bytes) : Bytes{});
  }
  // An identifier x or X directly followed by a string token is also read as a blob; the string's
  // quotes are stripped before hex decoding.
  if (t.kind == TokenKind::Ident && (t.text == "x" || t.text == "X") &&
      w.peek_token(1).kind == TokenKind::String) {
    const std::string& s = w.peek_token(1).text;
    auto bytes = text::decode_hex(std::string_view(s).substr(1, s.size() - 2));
    w.advance();
    w.advance();
    return Value::blob(bytes ? std::move(*bytes) : Bytes{});
  }
  std::string raw = w.peek_raw();
  w.advance();
  // Quoted text only has its outer quotes removed. NULL matches ignoring case. Integer parsing
  // comes next, then float. Anything else, such as CURRENT_TIMESTAMP, is kept as its raw text.
  if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'')
    return Value::text(raw.substr(1, raw.size() - 2));
  if (text::iequals_ascii(raw, "NULL")) return Value::null();
  if (auto i = numeric::parse_i64(raw)) return Value::integer(*i);
  if (auto d = numeric::parse_f64(raw)) return Value::real(*d);
  return Value::text(std::move(raw));
}

std::string rewrite_ddl_table_name(std::string_view sql, std::string_view old_name,
                                   std::string_view new_name) {
  const std::string upper = text::ascii_upper(sql);
  std::size_t pos = upper.find("CREATE TABLE");
  if (pos == std::string::npos) return std::string(sql);
  // Steps past the 12 characters of "CREATE TABLE".
  pos += 12;
  auto skip_ws = [&] {
    while (pos < sql.size() && (sql[pos] == ' ' || (sql[pos] >= '\t' && sql[pos] <= '\r'))) ++pos;
  };
  auto word_at = [&](std::string_view w) {
    // A keyword counts only when followed by whitespace or the end of the text, so a table named
    // IFFY is not read as IF.
    return upper.compare(pos, w.size(), w) == 0 &&
           (pos + w.size() >= sql.size() || sql[pos + w.size()] == ' ' ||
            (sql[pos + w.size()] >= '\t' && sql[pos + w.size()] <= '\r'));
  };
  skip_ws();
  std::size_t before_if = pos;
  // IF NOT EXISTS is skipped only when all three words are present; otherwise pos returns to
  // before IF, and that word is taken as the table name.
  if (word_at("IF")) {
    pos += 2;
    skip_ws();
    if (word_at("NOT")) {
      pos += 3;
      skip_ws();
      if (word_at("EXISTS")) {
        pos += 6;
        skip_ws();
      } else {
        pos = before_if;
      }
    } else {
      pos = before_if;
    }
  }
  std::size_t begin = pos, end = pos;
  // A bracketed name is replaced inside its brackets; an unclosed bracket leaves the SQL
  // unchanged.
  if (pos < sql.size() && sql[pos] == '[') {
    std::size_t close = sql.find(']', pos + 1);
    if (close == std::string_view::npos) return std::string(sql);
    begin = pos + 1;
    end = close;
  } else {
    auto word_char = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    // An unbracketed name is a run of ASCII letters, digits and underscores. A name starting with
    // a digit, or any other first character such as a double quote, leaves the SQL unchanged.
    if (pos >= sql.size() || (sql[pos] >= '0' && sql[pos] <= '9')) return std::string(sql);
    while (end < sql.size() && word_char(sql[end])) ++end;
  }
  // The name must match old_name ignoring ASCII case. Example: "create table [Old] (a)" with
  // old_name "old" and new_name "n" gives "create table [n] (a)".
  if (begin == end || !text::iequals_ascii(sql.substr(begin, end - begin), old_name))
    return std::string(sql);
  std::string out(sql.substr(0, begin));
  out += new_name;
  out += sql.substr(end);
  return out;
}

// ---- lookups ----

const Catalog::Columns* Catalog::find_table(std::string_view table) const {
  // Table names compare exactly, case included, unlike column and index names.
  for (const auto& [name, cols] : tables)
    if (name == table) return &cols;
  return nullptr;
}

Catalog::Columns* Catalog::find_table(std::string_view table) {
  for (auto& [name, cols] : tables)
    if (name == table) return &cols;
  return nullptr;
}

bool Catalog::has_index(std::string_view table, std::string_view index_name) const {
  // Index names compare ignoring ASCII case; the table key must match exactly.
  auto it = indexes.find(std::string(table));
  if (it == indexes.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const IndexMeta& ix) { return text::iequals_ascii(ix.name, index_name); });
}

Result<std::vector<std::string>> Catalog::column_names(std::string_view table) const {
  const Columns* cols = find_table(table);
  if (!cols) return err(unknown_table(table));
  std::vector<std::string> names;
  names.reserve(cols->size());
  for (const ColumnMeta& c : *cols) names.push_back(c.name);
  return names;
}

Result<std::vector<TableInfoRow>> Catalog::table_info(std::string_view table) const {
  const Columns* cols = find_table(table);
  if (!cols) return err(unknown_table(table));
  std::vector<TableInfoRow> rows;
  // cid counts from 0 in declaration order. The not-null flag is the inverse of nullable, and a
  // missing default is reported as null.
  std::int64_t cid = 0;
  for (const ColumnMeta& c : *cols) {
    rows.push_back({cid++, c.name, c.type, c.nullable ? 0 : 1,
                    c.default_value ? *c.default_value : Value::null(), c.pk ? 1 : 0});
  }
  return rows;
}

std::vector<IndexListRow> Catalog::index_list(std::string_view table) const {
  std::vector<IndexListRow> rows;
  auto it = indexes.find(std::string(table));
  if (it == indexes.end()) return rows;
  std::int64_t seq = 0;
  // The order is reversed, so the most recently added index comes first with seq 0. The origin
  // column is always "c".
  for (auto ix = it->second.rbegin(); ix != it->second.rend(); ++ix)
    rows.push_back({seq++, ix->name, ix->unique ? 1 : 0, "c", ix->partial ? 1 : 0});
  return rows;
}

std::set<std::string> Catalog::indexed_columns(std::string_view table) const {
  std::set<std::string> out;
  auto it = indexes.find(std::string(table));
  if (it != indexes.end())
    for (const IndexMeta& ix : it->second) out.insert(ix.column);
  return out;
}

std::vector<SchemaRow> Catalog::sqlite_master_rows() const {
  std::vector<SchemaRow> rows;
  for (const auto& [name, cols] : tables) {
    // Tables whose names start with "sqlite_" are left out. A table with no known root page
    // reports 0, and one with no stored SQL reports null.
    if (name.rfind("sqlite_", 0) == 0) continue;
    auto root = rootpages.find(name);
    auto sql = table_sql.find(name);
    rows.push_back({"table", name, name,
                    root == rootpages.end() ? 0 : static_cast<std::int64_t>(root->second),
                    sql == table_sql.end() ? Value::null() : Value::text(sql->second)});
  }
  for (const auto& [table, list] : indexes) {
    for (const IndexMeta& ix : list) {
      // Index SQL is rebuilt from the stored fields rather than kept, so a partial index's WHERE
      // does not appear. Index rows have root page 0 and follow all the table rows.
      std::string sql = std::string("CREATE ") + (ix.unique ? "UNIQUE " : "") + "INDEX " + ix.name +
                        " ON " + table + " (" + ix.column + ")";
      rows.push_back({"index", ix.name, table, 0, Value::text(std::move(sql))});
    }
  }
  return rows;
}

// ---- DDL application ----

Result<void> Catalog::apply_ddl(const ast::Stmt& stmt) {
  const ast::DdlStmt* ddl = stmt.ddl();
  // Statements without DDL, and DDL kinds not listed below, succeed with no change.
  if (!ddl) return {};
  const std::string& kind = ddl->kind;
  if (kind == "create_table") return apply_create_table(ddl->sql);
  if (kind == "alter_add_column") return apply_add_column(ddl->sql);
  if (kind == "alter_drop_column") return apply_drop_column(ddl->sql);
  if (kind == "alter_rename_table") return apply_rename_table(ddl->sql);
  if (kind == "drop_table") return apply_drop_table(ddl->sql);
  if (kind == "create_index") return apply_create_index(ddl->sql);
  return {};
}

Result<void> Catalog::apply_create_table(std::string_view sql) {
  Walker w = ZV_TRY(Walker::over(sql));
  ZV_TRY(w.expect("CREATE"));
  ZV_TRY(w.expect("TABLE"));
  if (w.peek_upper() == "IF") {
    w.advance();
    ZV_TRY(w.expect("NOT"));
    ZV_TRY(w.expect("EXISTS"));
  }
  // The table name is a single token, taken raw.
  const std::string name = w.peek_raw();
  w.advance();
  ZV_TRY(w.expect("("));

  Columns cols;
  // Case-folded names met so far: the duplicate check stays linear in the column count.
  std::unordered_set<std::string> folded_names;
  while (!w.at_end() && !w.current().is_punct(')')) {
    const std::string word = w.peek_upper();
    if (w.current().is_punct(',')) {
      w.advance();
      continue;
    }
    // Table constraints are skipped whole. In "FOREIGN KEY (a) REFERENCES p(b)", skip_group passes
    // "(a)" and skip_to_element_end passes the rest, up to the next top-level comma or ")".
    if (word == "CHECK" || word == "UNIQUE" || word == "FOREIGN" || word == "CONSTRAINT") {
      w.skip_group();
      skip_to_element_end(w);
      continue;
    }
    // A table-level PRIMARY KEY marks each listed column that is already declared as key and not
    // nullable; columns declared after it are not marked.
    if (word == "PRIMARY") {
      w.advance();
      if (w.peek_upper() == "KEY") w.advance();
      ZV_TRY(w.expect("("));
      while (!w.at_end() && !w.current().is_punct(')')) {
        if (!w.current().is_punct(',')) {
          const std::string key = w.peek_raw();
          for (ColumnMeta& c : cols) {
            if (text::iequals_ascii(c.name, key)) {
              c.pk = true;
              c.nullable = false;
            }
          }
        }
        w.advance();
      }
      // The list's ")" is consumed, if present, before skipping to the end of the element.
      if (!w.at_end()) w.advance();  // ")"
      skip_to_element_end(w);
      continue;
    }
    ColumnMeta col;
    col.name = w.peek_raw();
    w.advance();
    std::string declared = "TEXT";
    if (w.peek_is_type_token()) {
      declared = w.peek_raw();
      w.advance();
    }
    col.type = affinity_for(declared);
    ZV_TRY(read_column_constraints(w, col));
    // Names are compared upper-cased, so "a" and "A" collide; the error returns before anything is
    // stored.
    if (!folded_names.insert(text::ascii_upper(col.name)).second)
      return err(duplicate_column(col.name));
    cols.push_back(std::move(col));
    skip_to_element_end(w);
  }

  // The trimmed text is stored. A table already present has its columns replaced in place and
  // keeps its position in tables.
  table_sql[name] = std::string(trim(sql));
  if (Columns* existing = find_table(name))
    *existing = std::move(cols);
  else
    tables.emplace_back(name, std::move(cols));
  return {};
}

Result<void> Catalog::apply_add_column(std::string_view sql) {
  Walker w = ZV_TRY(Walker::over(sql));
  ZV_TRY(w.expect("ALTER"));
  ZV_TRY(w.expect("TABLE"));
  const std::string table = w.peek_raw();
  w.advance();
  ZV_TRY(w.expect("ADD"));
  if (w.peek_upper() == "COLUMN") w.advance();
  ColumnMeta col;
  col.name = w.peek_raw();
  w.advance();
  // Only the name and one type token are read; any constraints after them are not looked at.
  col.type = affinity_for(w.peek_is_type_token() ? w.peek_raw() : "TEXT");
  Columns* cols = find_table(table);
  // The table is looked up only after parsing, and a column name that matches an existing one
  // ignoring case is rejected.
  if (!cols) return err(unknown_table(table, "in ALTER TABLE"));
  if (has_column(*cols, col.name)) return err(duplicate_column(col.name));
  cols->push_back(std::move(col));
  return {};
}

Result<void> Catalog::apply_drop_column(std::string_view sql) {
  Walker w = ZV_TRY(Walker::over(sql));
  ZV_TRY(w.expect("ALTER"));
  ZV_TRY(w.expect("TABLE"));
  const std::string table = w.peek_raw();
  w.advance();
  ZV_TRY(w.expect("DROP"));
  if (w.peek_upper() == "COLUMN") w.advance();
  const std::string column = w.peek_raw();
  // An unknown table or column gives success with no change; the column name must match exactly.
  if (Columns* cols = find_table(table))
    std::erase_if(*cols, [&](const ColumnMeta& c) { return c.name == column; });
  return {};
}

Result<void> Catalog::apply_rename_table(std::string_view sql) {
  Walker w = ZV_TRY(Walker::over(sql));
  ZV_TRY(w.expect("ALTER"));
  ZV_TRY(w.expect("TABLE"));
  const std::string old_name = w.peek_raw();
  w.advance();
  ZV_TRY(w.expect("RENAME"));
  ZV_TRY(w.expect("TO"));
  const std::string new_name = w.peek_raw();
  if (!find_table(old_name)) return err(unknown_table(old_name, "in ALTER TABLE RENAME"));
  // Renaming a table to its own name succeeds with no change.
  if (new_name == old_name) return {};
  // Renaming onto an existing table would merge two tables' schema and root pages.
  if (find_table(new_name))
    return err(
        EngineError::sql("there is already another table or index with this name: " + new_name));
  for (auto& entry : tables)
    if (entry.first == old_name) entry.first = new_name;
  // Each keyed entry moves by node extraction, so only its key changes; the stored SQL also has
  // its table name rewritten.
  if (auto node = indexes.extract(old_name)) {
    node.key() = new_name;
    indexes.insert(std::move(node));
  }
  if (auto node = rootpages.extract(old_name)) {
    node.key() = new_name;
    rootpages.insert(std::move(node));
  }
  if (auto node = table_sql.extract(old_name))
    table_sql[new_name] = rewrite_ddl_table_name(node.mapped(), old_name, new_name);
  return {};
}

Result<void> Catalog::apply_drop_table(std::string_view sql) {
  Walker w = ZV_TRY(Walker::over(sql));
  ZV_TRY(w.expect("DROP"));
  ZV_TRY(w.expect("TABLE"));
  bool if_exists = false;
  if (w.peek_upper() == "IF") {
    w.advance();
    ZV_TRY(w.expect("EXISTS"));
    if_exists = true;
  }
  const std::string table = w.peek_raw();
  // Without IF EXISTS an unknown table is an error; with it, the call succeeds with no change.
  if (!find_table(table)) {
    if (if_exists) return {};
    return err(unknown_table(table, "in DROP TABLE"));
  }
  // The table's entries are erased from all four containers.
  std::erase_if(tables, [&](const auto& entry) { return entry.first == table; });
  indexes.erase(table);
  table_sql.erase(table);
  rootpages.erase(table);
  return {};
}

Result<CreateIndexDecl> Catalog::parse_create_index(std::string_view sql) {
  Walker w = ZV_TRY(Walker::over(sql));
  CreateIndexDecl d;
  // Keywords are skipped by position, not checked. For example, "CREATE UNIQUE INDEX i ON t (c)
  // WHERE c > 0" gives unique, name i, table t, column c and partial. Only the first token inside
  // the parentheses is read as the column.
  w.advance();  // CREATE
  if (w.peek_upper() == "UNIQUE") {
    d.unique = true;
    w.advance();
  }
  w.advance();  // INDEX
  if (w.peek_upper() == "IF") {
    d.if_not_exists = true;
    w.advance();  // IF
    w.advance();  // NOT
    w.advance();  // EXISTS
  }
  d.name = w.peek_raw();
  w.advance();
  w.advance();  // ON
  d.table = w.peek_raw();
  w.advance();
  w.advance();  // (
  d.column = w.peek_raw();
  w.advance();
  w.advance();  // )
  d.partial = w.peek_upper() == "WHERE";
  return d;
}

Result<void> Catalog::apply_create_index(std::string_view sql) {
  CreateIndexDecl d = ZV_TRY(parse_create_index(sql));
  // An index name already on this table makes the call a no-op success, whether or not IF NOT
  // EXISTS was written; the table is not checked against tables.
  if (has_index(d.table, d.name)) return {};
  indexes[d.table].push_back({d.name, d.column, d.partial, d.unique});
  return {};
}

}  // namespace kelvoengine::catalog
