#pragma once
// EmbedError: the embedder's error value. Seven kinds, each displayed as a fixed prefix
// followed by the underlying error's text.

#include <string>
#include <utility>

#include "support/result.h"

namespace zavmir_embed_core {

class EmbedError {
 public:
  enum class Kind { Io, Tensor, Safetensors, Tokenizer, Hub, Config, ThreadPool };

  EmbedError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  static EmbedError io(std::string d) { return {Kind::Io, std::move(d)}; }
  static EmbedError tensor(std::string d) { return {Kind::Tensor, std::move(d)}; }
  static EmbedError safetensors(std::string d) { return {Kind::Safetensors, std::move(d)}; }
  static EmbedError tokenizer(std::string d) { return {Kind::Tokenizer, std::move(d)}; }
  static EmbedError hub(std::string d) { return {Kind::Hub, std::move(d)}; }
  static EmbedError config(std::string d) { return {Kind::Config, std::move(d)}; }
  static EmbedError thread_pool(std::string d) { return {Kind::ThreadPool, std::move(d)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // Prefix + detail, the text Python users see.
  std::string display() const;

 private:
  Kind kind_;
  std::string detail_;
};

const char* kind_prefix(EmbedError::Kind kind);

template <class T>
using Result = support::Result<T, EmbedError>;

}  // namespace zavmir_embed_core
