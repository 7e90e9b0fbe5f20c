#pragma once
// UTF-8 decoding and encoding, the one routine every library uses.
//
// Decoding follows the "maximal subpart" practice of Unicode (chapter 3, U+FFFD
// substitution), which is also Python's bytes.decode("utf-8", "replace"): a byte that cannot
// start a well-formed sequence is one ill-formed unit; a lead byte followed by fewer
// matching continuation bytes than it needs (mismatch or end of input) is one ill-formed
// unit covering the lead and those matching bytes, and the byte that failed to match starts
// the next unit. The second byte's range depends on the lead (E0: A0..BF, ED: 80..9F,
// F0: 90..BF, F4: 80..8F), which excludes overlongs, surrogates and values above U+10FFFF.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace support::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// One decoded unit: a scalar value, or an ill-formed unit (cp is U+FFFD).
struct Unit {
  char32_t cp;
  std::size_t len;  // bytes consumed, 1 to 4
  bool valid;
};

// The unit at the start of s[0 .. n); n must be at least 1.
inline Unit decode_unit(const unsigned char* s, std::size_t n) {
  const unsigned char b = s[0];
  if (b < 0x80) return {b, 1, true};
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  char32_t cp = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1, false};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (k >= n || s[k] < lo || s[k] > hi) return {kReplacement, k, false};
    cp = (cp << 6) | (s[k] & 0x3F);
    lo = 0x80, hi = 0xBF;
  }
  return {cp, len, true};
}

// Calls f(unit) for each unit of `text` in order.
template <class F>
void for_each_unit(std::string_view text, F&& f) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const Unit u = decode_unit(s + i, n - i);
    f(u);
    i += u.len;
  }
}

// The scalar values of `text`, each ill-formed unit replaced by U+FFFD.
inline std::u32string decode_lossy(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for_each_unit(text, [&](const Unit& u) { out.push_back(u.cp); });
  return out;
}

// The scalar values of `text`, or nullopt when it is not well-formed UTF-8.
inline std::optional<std::u32string> decode_strict(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  bool ok = true;
  for_each_unit(text, [&](const Unit& u) {
    ok = ok && u.valid;
    out.push_back(u.cp);
  });
  if (!ok) return std::nullopt;
  return out;
}

// Appends the UTF-8 form of `cp` (a scalar value) to `out`.
inline void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

inline std::string encode(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (const char32_t cp : cps) append(out, cp);
  return out;
}

// `bytes` as well-formed UTF-8, each ill-formed unit replaced by U+FFFD (EF BF BD).
inline std::string to_valid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t run = 0;  // start of the pending run of well-formed bytes
  std::size_t at = 0;
  for_each_unit(bytes, [&](const Unit& u) {
    if (!u.valid) {
      out.append(bytes.data() + run, at - run);
      append(out, kReplacement);
      run = at + u.len;
    }
    at += u.len;
  });
  out.append(bytes.data() + run, at - run);
  return out;
}

}  // namespace support::utf8
