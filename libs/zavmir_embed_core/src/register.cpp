#include "zavmir_embed_core/register.h"

#include <nanobind/stl/string.h>

#include <memory>
#include <string>

#include "support/py_error.h"
#include "support/py_export.h"
#include "support/py_gil.h"
#include "zavmir_embed_core/bert.h"

namespace nb = nanobind;

namespace zavmir_embed_core {

// The error hook of the Python boundary: every EmbedError is a RuntimeError with its
// display text.
[[noreturn]] void raise_python_error(const EmbedError& e) {
  support::raise_py(PyExc_RuntimeError, e.display());
}

namespace {

constexpr const char* kClassDoc =
    "BERT embedder for \"BAAI/bge-small-en-v1.5\": turns one text into a 384-dimensional,\n"
    "L2-normalised vector on the CPU.\n\n"
    "Constructed eagerly: the weights load from the local model-hub cache in the constructor\n"
    "(downloading missing files into the cache). With ZAVMIR_EMBED_OFFLINE set, construction\n"
    "fails loudly when a required file is missing instead of triggering a silent download.";

constexpr const char* kEncodeDoc =
    "Encode a single text string to a 384-dim L2-normalized vector.\n\n"
    "The GIL is released for the forward pass, so that concurrent socket clients dispatched\n"
    "to worker threads can run their inference in parallel.";

struct Embedder {
  std::unique_ptr<bert::BertEmbedder> model;
};

void init_embedder(Embedder* self) {
  std::unique_ptr<bert::BertEmbedder> model =
      support::value_or_raise(support::without_gil([] { return bert::BertEmbedder::load(); }));
  new (self) Embedder{std::move(model)};
}

nb::list encode(const Embedder& self, nb::handle text) {
  if (!PyUnicode_Check(text.ptr()))
    support::raise_py(PyExc_TypeError, "encode() argument 'text' must be str, not " +
                                           std::string(Py_TYPE(text.ptr())->tp_name));
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!utf8) {
    PyErr_Clear();
    raise_python_error(
        EmbedError::tokenizer("text is not valid Unicode (it holds a lone surrogate)"));
  }
  std::string copy(utf8, static_cast<std::size_t>(size));
  const bert::Embedding embedding =
      support::value_or_raise(support::without_gil([&] { return self.model->encode(copy); }));
  nb::list result;
  for (float f : embedding) result.append(nb::float_(static_cast<double>(f)));
  return result;
}

}  // namespace

void register_module(nb::module_& m) {
  support::export_class<Embedder>(m, "Embedder", kClassDoc, [](auto& cls) {
    cls.def("__init__", &init_embedder)
        .def("encode", &encode, nb::arg("text"),
             nb::sig("def encode(self, text: str) -> list[float]"), kEncodeDoc);
  });
}

}  // namespace zavmir_embed_core
