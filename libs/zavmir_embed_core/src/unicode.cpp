/*
 * Provides the character classes and transforms used by the BERT normaliser and pre-tokeniser,
 * built on utf8proc's category and property data plus fixed code point lists. nfd decomposes each
 * code point separately and then applies canonical ordering to the whole result. append_lowercase
 * maps one code point at a time, adding a second code point only for U+0130.
 */
#include "zavmir_embed_core/unicode.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace zavmir_embed_core::unicode {

// Covers tab through carriage return, space, NEL, no-break space and further fixed separators,
// with U+2000 to U+200A handled by the default branch.
bool is_whitespace(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_control(char32_t cp) {
  // Tab, newline and carriage return are excluded so that the normaliser turns them into spaces
  // rather than dropping them.
  if (cp == '\t' || cp == '\n' || cp == '\r') return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CS:
      return true;
    default:
      return false;
  }
}

// Every printable non-alphanumeric ASCII character counts, including $, + and ~, which Unicode
// classes as symbols. Beyond those ranges only the P categories count.
bool is_punctuation(char32_t cp) {
  if ((cp >= 33 && cp <= 47) || (cp >= 58 && cp <= 64) || (cp >= 91 && cp <= 96) ||
      (cp >= 123 && cp <= 126))
    return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

bool is_cjk(char32_t cp) {
  // Only these ideograph ranges count; hiragana, katakana and hangul are outside them.
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
         (cp >= 0x20000 && cp <= 0x2A6DF) || (cp >= 0x2A700 && cp <= 0x2B73F) ||
         (cp >= 0x2B740 && cp <= 0x2B81F) || (cp >= 0x2B920 && cp <= 0x2CEAF) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x2F800 && cp <= 0x2FA1F);
}

bool is_nonspacing_mark(char32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_MN;
}

namespace {

std::uint8_t combining_class(char32_t cp) {
  return static_cast<std::uint8_t>(
      utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->combining_class);
}

// Canonical ordering: each run of characters of non-zero combining class is sorted stably
// by class. A merge sort, so that a long run of marks costs n log n, not n squared.
void canonical_order(std::u32string& cps) {
  struct Mark {
    std::uint8_t ccc;
    char32_t cp;
  };
  std::vector<Mark> run;
  const std::size_t n = cps.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t start = i;
    run.clear();
    // sorted lets an already ordered run skip both the sort and the write-back.
    bool sorted = true;
    for (; i < n; ++i) {
      const std::uint8_t c = combining_class(cps[i]);
      if (c == 0) break;
      if (!run.empty() && run.back().ccc > c) sorted = false;
      run.push_back({c, cps[i]});
    }
    if (!sorted) {
      // The sort is stable, so equal classes keep their order. U+0301 (class 230) followed by
      // U+0323 (class 220) becomes U+0323, U+0301.
      std::stable_sort(run.begin(), run.end(),
                       [](const Mark& x, const Mark& y) { return x.ccc < y.ccc; });
      for (std::size_t k = 0; k < run.size(); ++k) cps[start + k] = run[k].cp;
    }
    // If the run ended at the end of the string, i becomes n + 1, which still ends the loop.
    ++i;  // past the starter that ended the run
  }
}

}  // namespace

std::u32string nfd(std::u32string_view cps) {
  std::u32string out;
  out.reserve(cps.size());
  utf8proc_int32_t buf[32];
  for (char32_t cp : cps) {
    int last_boundclass = 0;
    utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), buf, 32,
                                                 UTF8PROC_DECOMPOSE, &last_boundclass);
    // A negative n is an error code; 32 is the buffer size given to utf8proc.
    if (n < 0 || n > 32) {  // cannot happen for a valid code point; keep it as it is
      out.push_back(cp);
      continue;
    }
    for (utf8proc_ssize_t k = 0; k < n; ++k) out.push_back(static_cast<char32_t>(buf[k]));
  }
  // Ordering runs over the whole output, because marks from neighbouring decompositions can join
  // into one run.
  canonical_order(out);
  return out;
}

void append_lowercase(std::u32string& out, char32_t cp) {
  if (cp == 0x130) {  // the one unconditional multi-character lower-case mapping
    out.push_back(U'i');
    out.push_back(0x307);
    return;
  }
  out.push_back(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
}

}  // namespace zavmir_embed_core::unicode
