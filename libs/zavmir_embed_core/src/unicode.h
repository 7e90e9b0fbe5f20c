#pragma once
// Unicode helpers for the BERT text pipeline: the character classes the normaliser and
// pre-tokeniser use and the normalisations (data from utf8proc). UTF-8 decoding and
// encoding are support/utf8.h.

#include <string>
#include <string_view>

namespace zavmir_embed_core::unicode {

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
