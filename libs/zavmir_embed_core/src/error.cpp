/*
 * Maps each error kind to the fixed prefix that display() puts before the detail text.
 */
#include "zavmir_embed_core/error.h"

namespace zavmir_embed_core {

const char* kind_prefix(EmbedError::Kind kind) {
  switch (kind) {
    case EmbedError::Kind::Io:
      return "io error: ";
    case EmbedError::Kind::Tensor:
      return "tensor error: ";
    case EmbedError::Kind::Safetensors:
      return "safetensors error: ";
    case EmbedError::Kind::Tokenizer:
      return "tokenizer error: ";
    case EmbedError::Kind::Hub:
      return "hub error: ";
    case EmbedError::Kind::Config:
      return "config error: ";
    case EmbedError::Kind::ThreadPool:
      return "thread pool error: ";
  }
  // Reached only for a value outside the seven enumerators, such as one cast from an integer,
  // since every named kind returns above.
  return "error: ";
}

// For example, Kind::Hub with detail "x" displays as "hub error: x".
std::string EmbedError::display() const { return kind_prefix(kind_) + detail_; }

}  // namespace zavmir_embed_core
