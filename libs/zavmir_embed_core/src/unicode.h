#pragma once
// Unicode helpers for the BERT text pipeline: UTF-8 decoding/encoding and the character
// classes the normaliser and pre-tokeniser use (data from utf8proc).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavmir_embed_core::unicode {

// Code points of `text`, or nullopt when it is not valid UTF-8 (surrogates, overlongs and
// values above U+10FFFF included).
std::optional<std::u32string> decode_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t cp);
std::string encode_utf8(std::u32string_view cps);

// Unicode White_Space, plus tab, newline and carriage return.
bool is_whitespace(char32_t cp);
// Categories Cc, Cf, Co, Cs, except tab, newline and carriage return (unassigned code
// points are kept, as the reference BERT tokenizer keeps them).
bool is_control(char32_t cp);
// ASCII punctuation (the 32 symbols) or any Unicode P* category.
bool is_punctuation(char32_t cp);
// The CJK ideograph blocks that BERT surrounds with spaces.
bool is_cjk(char32_t cp);
bool is_nonspacing_mark(char32_t cp);

// Canonical decomposition (NFD) of `cps`.
std::u32string nfd(std::u32string_view cps);
// Full lower-case mapping (may lengthen the text: U+0130 becomes "i\u0307").
void append_lowercase(std::u32string& out, char32_t cp);

}  // namespace zavmir_embed_core::unicode
