#include "zavmir_embed_core/register.h"

#include <nanobind/stl/string.h>

#include <memory>
#include <string>

#include "support/py_export.h"
#include "zavmir_embed_core/bert.h"

namespace nb = nanobind;

namespace zavmir_embed_core {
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

[[noreturn]] void raise_runtime(const EmbedError& e) {
  PyErr_SetString(PyExc_RuntimeError, e.display().c_str());
  throw nb::python_error();
}

void init_embedder(Embedder* self) {
  Result<std::unique_ptr<bert::BertEmbedder>> loaded = support::err(EmbedError::config("not loaded"));
  {
    nb::gil_scoped_release release;
    loaded = bert::BertEmbedder::load();
  }
  if (!loaded.ok()) raise_runtime(loaded.error());
  new (self) Embedder{std::move(loaded).value()};
}

nb::list encode(const Embedder& self, nb::handle text) {
  if (!PyUnicode_Check(text.ptr()))
    throw nb::type_error(("encode() argument 'text' must be str, not " +
                          std::string(Py_TYPE(text.ptr())->tp_name)).c_str());
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!utf8) {
    PyErr_Clear();
    raise_runtime(EmbedError::tokenizer("text is not valid Unicode (it holds a lone surrogate)"));
  }
  std::string copy(utf8, static_cast<std::size_t>(size));
  Result<bert::Embedding> out = support::err(EmbedError::tensor("not run"));
  {
    nb::gil_scoped_release release;
    out = self.model->encode(copy);
  }
  if (!out.ok()) raise_runtime(out.error());
  nb::list result;
  for (float f : out.value()) result.append(nb::float_(static_cast<double>(f)));
  return result;
}

}  // namespace

void register_module(nb::module_& m) {
  nb::class_<Embedder>(m, "Embedder", kClassDoc)
      .def("__init__", &init_embedder)
      .def("encode", &encode, nb::arg("text"), nb::sig("def encode(self, text: str) -> list[float]"),
           kEncodeDoc);
  support::export_name(m, "Embedder");
}

}  // namespace zavmir_embed_core
