/*
 * Builds a WordPiece tokenizer from the JSON of a tokenizer file and turns text into token ids.
 * from_file reads the file and passes its text to from_json, which wraps parse so that JSON
 * exceptions become tokenizer errors. parse refuses any component or added-token option it does
 * not implement, and records in max_id_ the largest id it sees. encode splits the decoded text on
 * added tokens and sends each stretch between them through encode_segment, which normalises,
 * splits into words and calls word_piece. It then wraps the truncated ids in the template's
 * special tokens.
 */
#include "zavmir_embed_core/tokenizer.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/utf8.h"
#include "zavmir_embed_core/json_guard.h"
#include "zavmir_embed_core/unicode.h"

namespace zavmir_embed_core::tokenizer {
namespace {

using nlohmann::json;

EmbedError bad(std::string d) { return EmbedError::tokenizer(std::move(d)); }

// The "type" of a component object, or "" when absent.
std::string component_type(const json& j) {
  auto it = j.find("type");
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Absent and null both give fallback; any other non-boolean value is an error naming where and
// key.
Result<bool> bool_field(const json& j, const char* key, bool fallback, const char* where) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  if (!it->is_boolean())
    return support::err(bad(std::string(where) + "." + key + " is not a boolean"));
  return it->get<bool>();
}

// Only an unsigned JSON integer up to INT32_MAX is an id. Negative numbers parse as signed and
// fail, and 2147483648 is refused as too large.
Result<std::int32_t> token_id(const json& j, const std::string& what) {
  if (!j.is_number_unsigned() ||
      j.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    return support::err(bad(what + " has an invalid id"));
  return static_cast<std::int32_t>(j.get<std::uint64_t>());
}

}  // namespace

Result<Tokenizer> Tokenizer::from_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return support::err(EmbedError::io("cannot read " + path));
  std::ostringstream buf;
  buf << in.rdbuf();
  // Reaching eof is the normal end of a read; any other failed state is an I/O error.
  if (!in.good() && !in.eof()) return support::err(EmbedError::io("cannot read " + path));
  return from_json(buf.str());
}

Result<Tokenizer> Tokenizer::from_json(std::string_view text) {
  // Any json exception raised inside parse, such as from a typed get, is turned into a tokenizer
  // error here.
  try {
    return parse(text);
  } catch (const nlohmann::json::exception& e) {
    return support::err(bad(std::string("malformed tokenizer.json: ") + e.what()));
  }
}

Result<Tokenizer> Tokenizer::parse(std::string_view text) {
  // Depth is checked on the raw text so deeply nested input never reaches the recursive parser.
  if (!json_depth_within(text, kMaxJsonDepth))
    return support::err(
        bad("tokenizer.json nests deeper than " + std::to_string(kMaxJsonDepth) + " levels"));
  json root = json::parse(text.begin(), text.end(), nullptr, false);
  if (root.is_discarded()) return support::err(bad("tokenizer.json is not valid JSON"));
  if (!root.is_object()) return support::err(bad("tokenizer.json is not a JSON object"));
  Tokenizer t;

  // Model: WordPiece.
  auto model = root.find("model");
  if (model == root.end() || !model->is_object())
    return support::err(bad("no model in tokenizer.json"));
  if (component_type(*model) != "WordPiece")
    return support::err(bad("unsupported model type \"" + component_type(*model) + "\""));
  auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_object())
    return support::err(bad("WordPiece model has no vocab"));
  t.vocab_.reserve(vocab->size());
  // max_id_ grows with every id seen here, in added tokens and in template special tokens.
  for (auto it = vocab->begin(); it != vocab->end(); ++it) {
    std::int32_t id = ZV_TRY(token_id(it.value(), "vocab entry \"" + it.key() + "\""));
    t.vocab_.emplace(it.key(), id);
    t.max_id_ = std::max(t.max_id_, id);
  }
  auto unk = model->find("unk_token");
  if (unk == model->end() || !unk->is_string())
    return support::err(bad("WordPiece model has no unk_token"));
  // The unknown token must be in the vocab so word_piece always has an id to emit.
  auto unk_it = t.vocab_.find(unk->get<std::string>());
  if (unk_it == t.vocab_.end())
    return support::err(bad("unk_token \"" + unk->get<std::string>() + "\" is not in the vocab"));
  t.unk_id_ = unk_it->second;
  // "##" applies when the model gives no prefix or a null one.
  t.continuing_prefix_ = "##";
  if (auto p = model->find("continuing_subword_prefix"); p != model->end() && !p->is_null()) {
    if (!p->is_string()) return support::err(bad("continuing_subword_prefix is not a string"));
    t.continuing_prefix_ = p->get<std::string>();
  }
  // Without this field the limit stays at the member default of 100 code points.
  if (auto m = model->find("max_input_chars_per_word"); m != model->end() && !m->is_null()) {
    if (!m->is_number_unsigned())
      return support::err(bad("max_input_chars_per_word is not a count"));
    t.max_input_chars_per_word_ = m->get<std::uint64_t>();
  }

  // Normaliser: none or BertNormalizer.
  if (auto n = root.find("normalizer"); n != root.end() && !n->is_null()) {
    // Only BertNormalizer is accepted; its presence turns normalisation on, and each flag defaults
    // to true when absent or null.
    if (!n->is_object() || component_type(*n) != "BertNormalizer")
      return support::err(bad("unsupported normalizer type \"" +
                              (n->is_object() ? component_type(*n) : std::string("?")) + "\""));
    NormalizerConfig& c = t.normalizer_;
    c.enabled = true;
    c.clean_text = ZV_TRY(bool_field(*n, "clean_text", true, "normalizer"));
    c.handle_chinese_chars = ZV_TRY(bool_field(*n, "handle_chinese_chars", true, "normalizer"));
    c.lowercase = ZV_TRY(bool_field(*n, "lowercase", true, "normalizer"));
    // Read after lowercase because its default follows it: an absent or null strip_accents is on
    // exactly when lowercase is on.
    c.strip_accents = ZV_TRY(bool_field(*n, "strip_accents", c.lowercase, "normalizer"));
  }

  // Pre-tokeniser: none or BertPreTokenizer.
  if (auto p = root.find("pre_tokenizer"); p != root.end() && !p->is_null()) {
    if (!p->is_object() || component_type(*p) != "BertPreTokenizer")
      return support::err(bad("unsupported pre_tokenizer type \"" +
                              (p->is_object() ? component_type(*p) : std::string("?")) + "\""));
    // No options are read; this only turns on word splitting in encode_segment.
    t.pre_tokenize_ = true;
  }

  // Added tokens, matched on the raw text.
  if (auto a = root.find("added_tokens"); a != root.end() && !a->is_null()) {
    if (!a->is_array()) return support::err(bad("added_tokens is not an array"));
    for (const auto& tok : *a) {
      if (!tok.is_object() || !tok.contains("content") || !tok["content"].is_string() ||
          !tok.contains("id"))
        return support::err(bad("malformed entry in added_tokens"));
      std::string content = tok["content"].get<std::string>();
      std::int32_t id = ZV_TRY(token_id(tok["id"], "added token \"" + content + "\""));
      bool single_word = ZV_TRY(bool_field(tok, "single_word", false, "added token"));
      bool lstrip = ZV_TRY(bool_field(tok, "lstrip", false, "added token"));
      bool rstrip = ZV_TRY(bool_field(tok, "rstrip", false, "added token"));
      // Only exact, unnormalised matching is implemented, so every flag must be false. Since
      // normalized defaults to true, an entry must say normalized: false to be accepted.
      bool normalized = ZV_TRY(bool_field(tok, "normalized", true, "added token"));
      if (single_word || lstrip || rstrip || normalized)
        return support::err(bad(
            "added token \"" + content +
            "\" uses single_word, lstrip, rstrip or normalized matching, which is not supported"));
      auto cps = support::utf8::decode_strict(content);
      if (!cps) return support::err(bad("added token is not valid UTF-8"));
      // An empty token would match at every position without consuming text, so it is skipped.
      if (cps->empty()) continue;
      t.added_.push_back({std::move(*cps), id});
      t.max_id_ = std::max(t.max_id_, id);
    }
    // Longest first, measured in code points. The sort is stable, so equal lengths keep file
    // order. encode relies on this order to take the longest match at a position by stopping at
    // the first hit.
    std::stable_sort(t.added_.begin(), t.added_.end(),
                     [](const AddedToken& x, const AddedToken& y) {
                       return x.content.size() > y.content.size();
                     });
  }

  // Post-processor: none, TemplateProcessing or BertProcessing.
  if (auto pp = root.find("post_processor"); pp != root.end() && !pp->is_null()) {
    std::string type = pp->is_object() ? component_type(*pp) : std::string("?");
    // Only the single-sequence template is read. Each piece is either the sequence or a named
    // special token whose ids are looked up in special_tokens and copied in.
    if (type == "TemplateProcessing") {
      auto single = pp->find("single");
      auto specials = pp->find("special_tokens");
      if (single == pp->end() || !single->is_array() || specials == pp->end() ||
          !specials->is_object())
        return support::err(bad("TemplateProcessing lacks single or special_tokens"));
      int sequences = 0;
      for (const auto& piece : *single) {
        if (piece.is_object() && piece.contains("Sequence")) {
          ++sequences;
          t.template_.push_back({true, {}});
        } else if (piece.is_object() && piece.contains("SpecialToken") &&
                   piece["SpecialToken"].is_object() && piece["SpecialToken"].contains("id") &&
                   piece["SpecialToken"]["id"].is_string()) {
          std::string name = piece["SpecialToken"]["id"].get<std::string>();
          auto sp = specials->find(name);
          if (sp == specials->end() || !sp->is_object() || !sp->contains("ids") ||
              !(*sp)["ids"].is_array())
            return support::err(
                bad("special token \"" + name + "\" of the template is not defined"));
          TemplatePiece tp{false, {}};
          // A special token may expand to several ids, kept in order.
          for (const auto& id : (*sp)["ids"]) {
            std::int32_t v = ZV_TRY(token_id(id, "special token \"" + name + "\""));
            tp.ids.push_back(v);
            t.max_id_ = std::max(t.max_id_, v);
          }
          t.template_.push_back(std::move(tp));
        } else {
          return support::err(bad("malformed piece in the single-sequence template"));
        }
      }
      // Exactly one Sequence piece is required so that encode places the text exactly once.
      if (sequences != 1)
        return support::err(bad("the single-sequence template must hold one sequence"));
    } else if (type == "BertProcessing") {
      auto cls = pp->find("cls");
      auto sep = pp->find("sep");
      // cls and sep are two-element arrays whose second element is the id; the first element is
      // not read.
      if (cls == pp->end() || sep == pp->end() || !cls->is_array() || cls->size() != 2 ||
          !sep->is_array() || sep->size() != 2)
        return support::err(bad("BertProcessing lacks cls or sep"));
      std::int32_t cls_id = ZV_TRY(token_id((*cls)[1], "cls"));
      std::int32_t sep_id = ZV_TRY(token_id((*sep)[1], "sep"));
      // Same layout as a template of cls, sequence, sep.
      t.template_ = {{false, {cls_id}}, {true, {}}, {false, {sep_id}}};
      t.max_id_ = std::max({t.max_id_, cls_id, sep_id});
    } else {
      return support::err(bad("unsupported post_processor type \"" + type + "\""));
    }
  } else {
    // With no post-processor, the output is the bare sequence with no special tokens.
    t.template_ = {{true, {}}};
  }
  return t;
}

void Tokenizer::word_piece(std::u32string_view word, std::vector<std::int32_t>& ids) const {
  // An empty word, as between two adjacent separators, adds no ids.
  if (word.empty()) return;
  // The limit counts code points, not bytes; a longer word becomes one unknown id without any
  // lookup.
  if (word.size() > max_input_chars_per_word_) {
    ids.push_back(unk_id_);
    return;
  }
  std::string utf8;
  // offset maps code point positions to UTF-8 byte positions, so each candidate is cut without
  // re-encoding; for "né" it is {0, 1, 3}.
  std::vector<std::size_t> offset;  // byte offset of each code point, plus the end
  for (char32_t cp : word) {
    offset.push_back(utf8.size());
    support::utf8::append(utf8, cp);
  }
  offset.push_back(utf8.size());

  // mark lets a failed word roll back the pieces it already pushed.
  const std::size_t mark = ids.size();
  std::string candidate;
  std::size_t start = 0;
  // Greedy longest match first: from start, end shrinks until the piece is in the vocab, with the
  // continuation prefix added after the first piece. For "playing", with "play" and "##ing" in the
  // vocab, "play" matches at start 0 and "##ing" at start 4, giving two ids.
  while (start < word.size()) {
    std::size_t end = word.size();
    bool found = false;
    while (end > start) {
      candidate.clear();
      if (start > 0) candidate += continuing_prefix_;
      candidate.append(utf8, offset[start], offset[end] - offset[start]);
      if (auto it = vocab_.find(candidate); it != vocab_.end()) {
        ids.push_back(it->second);
        found = true;
        break;
      }
      --end;
    }
    if (!found) {  // the whole word is unknown
      // Dropping the earlier pieces first means the word yields exactly one unknown id.
      ids.resize(mark);
      ids.push_back(unk_id_);
      return;
    }
    start = end;
  }
}

void Tokenizer::encode_segment(std::u32string_view text, std::vector<std::int32_t>& ids,
                               std::size_t limit) const {
  // Once limit ids are held, any further text would be truncated anyway.
  if (ids.size() >= limit) return;
  std::u32string norm;
  if (normalizer_.enabled) {
    const NormalizerConfig& c = normalizer_;
    std::u32string s;
    s.reserve(text.size());
    for (char32_t cp : text) {
      // Drops NUL, U+FFFD and control characters, and turns all whitespace into a plain space.
      // Tab, newline and carriage return are whitespace, not control, so they become spaces.
      if (c.clean_text) {
        if (cp == 0 || cp == 0xFFFD || unicode::is_control(cp)) continue;
        if (unicode::is_whitespace(cp)) cp = U' ';
      }
      // Surrounding each CJK ideograph with spaces makes the pre-tokeniser treat it as a word of
      // its own.
      if (c.handle_chinese_chars && unicode::is_cjk(cp)) {
        s.push_back(U' ');
        s.push_back(cp);
        s.push_back(U' ');
      } else {
        s.push_back(cp);
      }
    }
    // NFD then dropping nonspacing marks: "é" becomes "e" plus U+0301, and only "e" is kept.
    if (c.strip_accents) {
      std::u32string d = unicode::nfd(s);
      s.clear();
      for (char32_t cp : d)
        if (!unicode::is_nonspacing_mark(cp)) s.push_back(cp);
    }
    // Lower-casing may add code points, since U+0130 becomes two.
    if (c.lowercase) {
      norm.reserve(s.size());
      for (char32_t cp : s) unicode::append_lowercase(norm, cp);
    } else {
      norm = std::move(s);
    }
  } else {
    norm = std::u32string(text);
  }

  // Without a pre-tokeniser, the whole normalised segment is passed to word_piece as one word.
  if (!pre_tokenize_) {
    word_piece(norm, ids);
    return;
  }
  std::size_t word_start = 0;
  // i runs one past the end so the last word is flushed. limit is checked only between words, so
  // one word can push past it; encode trims the excess.
  for (std::size_t i = 0; i <= norm.size() && ids.size() < limit; ++i) {
    if (i == norm.size() || unicode::is_whitespace(norm[i])) {
      word_piece(std::u32string_view(norm).substr(word_start, i - word_start), ids);
      word_start = i + 1;
    } else if (unicode::is_punctuation(norm[i])) {
      word_piece(std::u32string_view(norm).substr(word_start, i - word_start), ids);
      word_piece(std::u32string_view(norm).substr(i, 1), ids);
      word_start = i + 1;
    }
  }
}

Result<std::vector<std::int32_t>> Tokenizer::encode(std::string_view text,
                                                    std::size_t max_length) const {
  auto decoded = support::utf8::decode_strict(text);
  if (!decoded) return support::err(bad("text is not valid UTF-8"));
  const std::u32string& cps = *decoded;

  // specials counts the ids from non-sequence pieces, and keep is what remains for the text. With
  // max_length 512 and a cls, sequence, sep template, keep is 510. If the specials alone reach
  // max_length, keep is 0 and only the special ids are output.
  std::size_t specials = 0;
  for (const auto& p : template_)
    if (!p.is_sequence) specials += p.ids.size();
  const std::size_t keep = max_length > specials ? max_length - specials : 0;

  // Split on added tokens (leftmost, then longest), encoding the text between them.
  std::vector<std::int32_t> seq;
  std::size_t seg_start = 0;
  std::size_t i = 0;
  // Scans one code point at a time for an added token, stopping once keep ids are held.
  while (i < cps.size() && seq.size() < keep) {
    std::size_t matched = added_.size();
    for (std::size_t k = 0; k < added_.size(); ++k) {
      const std::u32string& a = added_[k].content;
      // The first hit in the longest-first list is the longest token starting at i.
      if (cps.size() - i >= a.size() && std::u32string_view(cps).substr(i, a.size()) == a) {
        matched = k;
        break;  // sorted longest first
      }
    }
    if (matched == added_.size()) {
      ++i;
      continue;
    }
    // Encodes the text before the token, then appends the token's id as is, with no normalisation.
    encode_segment(std::u32string_view(cps).substr(seg_start, i - seg_start), seq, keep);
    seq.push_back(added_[matched].id);
    i += added_[matched].content.size();
    seg_start = i;
  }
  // The trailing text is encoded only when the scan reached the end. A scan stopped by keep leaves
  // it out, since it would be cut anyway.
  if (i >= cps.size()) encode_segment(std::u32string_view(cps).substr(seg_start), seq, keep);
  // encode_segment can overshoot by part of a word, and an added token can land past keep, so the
  // sequence is cut here.
  if (seq.size() > keep) seq.resize(keep);

  std::vector<std::int32_t> ids;
  ids.reserve(seq.size() + specials);
  // Pieces go out in template order, with the text's ids in the place of the sequence piece.
  for (const auto& p : template_) {
    if (p.is_sequence)
      ids.insert(ids.end(), seq.begin(), seq.end());
    else
      ids.insert(ids.end(), p.ids.begin(), p.ids.end());
  }
  return ids;
}

}  // namespace zavmir_embed_core::tokenizer
