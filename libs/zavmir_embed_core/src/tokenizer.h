#pragma once
// The BERT tokenizer read from a "tokenizer.json": added (special) tokens matched on the raw
// text, the BERT normaliser, the BERT pre-tokeniser, WordPiece with a continuation prefix,
// truncation at the end, and the [CLS] ... [SEP] template. A file that declares a component
// not implemented here is refused.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zavmir_embed_core/error.h"

namespace zavmir_embed_core::tokenizer {

struct NormalizerConfig {
  bool enabled = false;  // false when the file has no normaliser
  bool clean_text = true;
  bool handle_chinese_chars = true;
  bool strip_accents = true;
  bool lowercase = true;
};

struct AddedToken {
  std::u32string content;
  std::int32_t id;
};

class Tokenizer {
 public:
  static Result<Tokenizer> from_file(const std::string& path);
  static Result<Tokenizer> from_json(std::string_view text);

  // Token ids of one text with the template's special tokens, at most `max_length` in all
  // (the text's tokens are cut at the end). A tokenizer error when `text` is not UTF-8.
  Result<std::vector<std::int32_t>> encode(std::string_view text, std::size_t max_length) const;

  std::int32_t max_id() const { return max_id_; }

 private:
  struct TemplatePiece {
    bool is_sequence;
    std::vector<std::int32_t> ids;  // the special token's ids when !is_sequence
  };

  static Result<Tokenizer> parse(std::string_view text);
  // Appends the ids of `text`; stops early once `ids` holds `limit` ids (the rest would be
  // truncated away).
  void encode_segment(std::u32string_view text, std::vector<std::int32_t>& ids,
                      std::size_t limit) const;
  void word_piece(std::u32string_view word, std::vector<std::int32_t>& ids) const;

  NormalizerConfig normalizer_;
  bool pre_tokenize_ = false;
  std::vector<AddedToken> added_;  // longest first
  std::unordered_map<std::string, std::int32_t> vocab_;
  std::int32_t unk_id_ = 0;
  std::string continuing_prefix_;
  std::size_t max_input_chars_per_word_ = 100;
  std::vector<TemplatePiece> template_;
  std::int32_t max_id_ = 0;
};

}  // namespace zavmir_embed_core::tokenizer
