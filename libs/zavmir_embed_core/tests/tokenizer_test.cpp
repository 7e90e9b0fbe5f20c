/*
 * Tests the tokenizer built from tokenizer.json text. A small BERT-style file is assembled with a
 * swappable normalizer, pre-tokenizer, post-processor and extra added tokens. Encodings are
 * compared id by id through normalisation, pre-tokenising, WordPiece, the template, truncation and
 * invalid UTF-8. A second file turns the normaliser switches off and uses BertProcessing. A table
 * of files checks that unsupported components and malformed JSON are refused with a tokenizer
 * error.
 */
#include "zavmir_embed_core/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using zavmir_embed_core::tokenizer::Tokenizer;

namespace {

// A small BERT-style tokenizer.json; ids follow the order of `vocab`.
std::string tokenizer_json(
    const std::string& normalizer =
        R"({"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,"strip_accents":null,"lowercase":true})",
    const std::string& pre = R"({"type":"BertPreTokenizer"})",
    const std::string& post =
        R"({"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"[CLS]","type_id":0}},{"Sequence":{"id":"A","type_id":0}},{"SpecialToken":{"id":"[SEP]","type_id":0}}],"pair":[],"special_tokens":{"[CLS]":{"id":"[CLS]","ids":[2],"tokens":["[CLS]"]},"[SEP]":{"id":"[SEP]","ids":[3],"tokens":["[SEP]"]}}})",
    const std::string& added_extra = "") {
  // Ids are the positions in this list: [PAD] 0, [UNK] 1, [CLS] 2, [SEP] 3, up to i at 16. The
  // expected id lists below rely on this order.
  const std::vector<std::string> vocab = {"[PAD]", "[UNK]", "[CLS]",  "[SEP]", "hello", "world",
                                          "un",    "##aff", "##able", "cafe",  ",",     "!",
                                          "中",    "国",    "a",      "##b",   "i"};
  // Builds the vocab JSON object by hand, as "token":id pairs separated by commas.
  std::string v = "{";
  for (std::size_t i = 0; i < vocab.size(); ++i) {
    if (i) v += ',';
    v += '"';
    v += vocab[i];
    v += "\":";
    v += std::to_string(i);
  }
  v += "}";
  std::string added =
      R"([{"id":2,"content":"[CLS]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},{"id":3,"content":"[SEP]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true}])";
  // Inserts added_extra as one more element just before the closing bracket of the added-token
  // array.
  if (!added_extra.empty()) added = added.substr(0, added.size() - 1) + "," + added_extra + "]";
  // The file's truncation max_length of 4 does not cap the encodes below: "Hello, WORLD!" still
  // yields 6 ids under limit 512. max_input_chars_per_word 8 makes any longer word a single [UNK].
  return R"({"version":"1.0","truncation":{"max_length":4},"padding":null,"added_tokens":)" +
         added + R"(,"normalizer":)" + normalizer + R"(,"pre_tokenizer":)" + pre +
         R"(,"post_processor":)" + post +
         R"(,"decoder":{"type":"WordPiece","prefix":"##","cleanup":true},"model":{"type":"WordPiece","unk_token":"[UNK]","continuing_subword_prefix":"##","max_input_chars_per_word":8,"vocab":)" +
         v + "}}";
}

// On failure, records it and returns an empty list, so the caller's comparison also fails.
std::vector<std::int32_t> ids_of(const Tokenizer& t, const std::string& text,
                                 std::size_t max = 512) {
  auto r = t.encode(text, max);
  EXPECT_TRUE(r.ok()) << r.error().display();
  return r.ok() ? r.value() : std::vector<std::int32_t>{};
}

}  // namespace

TEST(Tokenizer, EncodesThroughNormaliserPreTokeniserWordPieceAndTemplate) {
  auto t = Tokenizer::from_json(tokenizer_json());
  ASSERT_TRUE(t.ok()) << t.error().display();
  using V = std::vector<std::int32_t>;
  struct Case {
    const char* text;
    V ids;
  };
  const Case cases[] = {
      {"", {2, 3}},
      {"Hello, WORLD!", {2, 4, 10, 5, 11, 3}},
      {"unable unaffb", {2, 6, 8, 6, 7, 15, 3}},     // ## continuations
      {"unablex", {2, 1, 3}},                        // an unmatched tail makes the word [UNK]
      {"Café\u00A0CAFÉ", {2, 9, 9, 3}},              // accents stripped, NBSP is whitespace
      {"中国a", {2, 12, 13, 14, 3}},                 // CJK chars become words
      {"a\x01\u200Bb\tab", {2, 14, 15, 14, 15, 3}},  // control/format chars removed
      {"ab\u0378 a\uE000b", {2, 1, 14, 15, 3}},      // unassigned kept, private use removed
      {"abbbbbbbb", {2, 1, 3}},                      // 9 chars > max_input_chars_per_word
      {"hello[SEP]world", {2, 4, 3, 5, 3}},          // added tokens matched on the raw text
      {"[sep]", {2, 1, 1, 1, 3}},                    // ...case-sensitively, before lowercasing
      {"\u0130", {2, 16, 3}},  // dotted capital I: NFD, mark stripped, lowered
  };
  // Every case uses the default limit of 512.
  for (const auto& c : cases) EXPECT_EQ(ids_of(t.value(), c.text), c.ids) << c.text;
  // Truncation keeps the first tokens and the template's specials.
  EXPECT_EQ(ids_of(t.value(), "hello world hello world", 4), (V{2, 4, 5, 3}));
  // With limit 2 only the two specials remain.
  EXPECT_EQ(ids_of(t.value(), "hello world", 2), (V{2, 3}));
  // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte.
  auto bad = t.value().encode("\xC3\x28", 512);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "tokenizer error: text is not valid UTF-8");
}

TEST(Tokenizer, HonoursNormaliserSwitchesAndBertProcessing) {
  auto t = Tokenizer::from_json(tokenizer_json(
      R"({"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":false,"strip_accents":false,"lowercase":false})",
      R"({"type":"BertPreTokenizer"})",
      R"({"type":"BertProcessing","sep":["[SEP]",3],"cls":["[CLS]",2]})"));
  ASSERT_TRUE(t.ok()) << t.error().display();
  // With lowercase off, "Hello" is not in the vocab while "hello" is id 4. With
  // handle_chinese_chars off, 中国 stays one word: 中 matches but ##国 does not, so it becomes [UNK].
  // BertProcessing wraps the ids in the same [CLS] and [SEP].
  EXPECT_EQ(ids_of(t.value(), "Hello hello 中国"), (std::vector<std::int32_t>{2, 1, 4, 1, 3}));
  // strip_accents false keeps the é, so "café" does not match the vocab's "cafe".
  EXPECT_EQ(ids_of(t.value(), "café"), (std::vector<std::int32_t>{2, 1, 3}));
}

TEST(Tokenizer, RefusesUnimplementedComponentsAndMalformedFiles) {
  struct Case {
    std::string json;
    const char* expect;
  };
  // Besides unknown component types: an added token with lstrip true is refused, and so is a
  // WordPiece model whose unk_token is absent from the vocab, whose id is negative, or whose
  // max_input_chars_per_word is a string. A file with no model at all is refused too.
  const Case cases[] = {
      {tokenizer_json(R"({"type":"NFKC"})"), "unsupported normalizer type \"NFKC\""},
      {tokenizer_json(R"({"type":"BertNormalizer"})", R"({"type":"Metaspace"})"),
       "unsupported pre_tokenizer type \"Metaspace\""},
      {tokenizer_json(R"({"type":"BertNormalizer"})", R"({"type":"BertPreTokenizer"})",
                      R"({"type":"RobertaProcessing"})"),
       "unsupported post_processor type \"RobertaProcessing\""},
      {tokenizer_json(R"({"type":"BertNormalizer"})", R"({"type":"BertPreTokenizer"})", "null",
                      R"({"id":5,"content":"x","lstrip":true,"normalized":false})"),
       "not supported"},
      {R"({"model":{"type":"BPE","vocab":{}}})", "unsupported model type \"BPE\""},
      {R"({"model":{"type":"WordPiece","unk_token":"[UNK]","vocab":{"a":0}}})", "not in the vocab"},
      {R"({"model":{"type":"WordPiece","unk_token":"[UNK]","vocab":{"[UNK]":-1}}})", "invalid id"},
      {R"({"model":{"type":"WordPiece","unk_token":"[UNK]","vocab":{"[UNK]":0},"max_input_chars_per_word":"x"}})",
       "not a count"},
      {R"({"model": )", "not valid JSON"},
      {std::string(100, '['), "nests deeper"},
      {R"({"normalizer":null})", "no model"},
  };
  for (const auto& c : cases) {
    auto r = Tokenizer::from_json(c.json);
    ASSERT_FALSE(r.ok()) << c.expect;
    // Every refusal message starts with the tokenizer prefix and contains the expected phrase.
    EXPECT_EQ(r.error().display().rfind("tokenizer error: ", 0), 0u) << r.error().display();
    EXPECT_NE(r.error().display().find(c.expect), std::string::npos) << r.error().display();
  }
}
