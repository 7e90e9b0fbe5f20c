/*
 * Fuzzes the tokenizer. The first input byte chooses between a fixed built-in BERT tokenizer and
 * one parsed from JSON carried in the input, and the remaining bytes supply the text. Each text is
 * encoded at several length limits. A result longer than the limit, or longer than the template's
 * special tokens when those exceed the limit, aborts the process so the fuzzer records a crash,
 * and so does any id outside 0..max_id. Inputs whose JSON or encoding fails are skipped rather
 * than treated as findings.
 */
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "embed_fuzz.h"
#include "zavmir_embed_core/tokenizer.h"

namespace zavmir_embed_core::fuzz {

namespace {

// A small BERT tokenizer with every supported stage: added tokens, normaliser,
// pre-tokeniser, word pieces and a template.
constexpr std::string_view kBuiltin = R"({"version":"1.0","truncation":null,"padding":null,
"added_tokens":[{"id":2,"content":"[CLS]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
{"id":3,"content":"[SEP]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
{"id":4,"content":"[MASK]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true}],
"normalizer":{"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,"strip_accents":null,"lowercase":true},
"pre_tokenizer":{"type":"BertPreTokenizer"},
"post_processor":{"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"[CLS]","type_id":0}},{"Sequence":{"id":"A","type_id":0}},{"SpecialToken":{"id":"[SEP]","type_id":0}}],"pair":[],
"special_tokens":{"[CLS]":{"id":"[CLS]","ids":[2],"tokens":["[CLS]"]},"[SEP]":{"id":"[SEP]","ids":[3],"tokens":["[SEP]"]}}},
"decoder":{"type":"WordPiece","prefix":"##","cleanup":true},
"model":{"type":"WordPiece","unk_token":"[UNK]","continuing_subword_prefix":"##","max_input_chars_per_word":12,
"vocab":{"[PAD]":0,"[UNK]":1,"[CLS]":2,"[SEP]":3,"[MASK]":4,"the":5,"cat":6,"##s":7,"a":8,"##b":9,"##c":10,"ca":11,"##t":12,"!":13,"e":14,"\u4e2d":15,"##\u00e9":16,",":17}}})";

// Parsed once, on the first call, into a function-local static. A parse failure aborts because the
// built-in JSON is expected to load every time.
const tokenizer::Tokenizer& builtin() {
  static const tokenizer::Tokenizer t = [] {
    auto r = tokenizer::Tokenizer::from_json(kBuiltin);
    if (!r.ok()) std::abort();
    return std::move(r.value());
  }();
  return t;
}

void encode_checked(const tokenizer::Tokenizer& t, std::string_view text) {
  // The template's special tokens stay even when the length leaves no room for the text.
  auto empty = t.encode("", 512);
  // If encoding the empty text fails, no allowance is made for special tokens, and the limit alone
  // bounds results. With the built-in template's [CLS] and [SEP], specials would be 2, so at
  // max_length 1 a result of 2 ids still passes.
  const std::size_t specials = empty.ok() ? empty.value().size() : 0;
  // Limits 0, 1 and 3 fall at or below a small template's special-token count, which forces
  // truncation paths. 512 leaves room for the text.
  for (std::size_t max_length :
       {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{512}}) {
    auto ids = t.encode(text, max_length);
    // An encoding error is an allowed outcome; only successful results are checked.
    if (!ids.ok()) continue;
    if (ids.value().size() > std::max(max_length, specials)) std::abort();
    for (std::int32_t id : ids.value()) {
      // Every id must fit the vocabulary the tokenizer reports through max_id.
      if (id < 0 || id > t.max_id()) std::abort();
    }
  }
}

}  // namespace

void run_tokenizer(const std::uint8_t* data, std::size_t size) {
  // An empty input has no selector byte to read.
  if (size == 0) return;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  // kBuiltinTokenizer is tested as a bit mask on the selector byte. In this branch the whole rest
  // of the input is text.
  if ((data[0] & kBuiltinTokenizer) != 0) {
    encode_checked(builtin(), rest);
    return;
  }
  // Otherwise the rest is JSON, then kTextSeparator, then text. Without a separator, substr(0,
  // npos) takes the whole rest as JSON and the text stays empty.
  const std::size_t at = rest.find(kTextSeparator);
  const std::string_view json = rest.substr(0, at);
  const std::string_view text = at == std::string_view::npos
                                    ? std::string_view()
                                    : rest.substr(at + sizeof kTextSeparator - 1);
  auto t = tokenizer::Tokenizer::from_json(json);
  if (t.ok()) encode_checked(t.value(), text);
}

}  // namespace zavmir_embed_core::fuzz

#ifdef ZAVMIR_LIBFUZZER
// libFuzzer entry point. It always returns 0; failures are reported only through abort.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zavmir_embed_core::fuzz::run_tokenizer(data, size);
  return 0;
}
#endif
