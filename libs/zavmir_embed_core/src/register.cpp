/*
 * Exposes the BERT embedder to Python as class Embedder with encode and encode_many. Each method
 * checks argument types and copies the UTF-8 text into C++ strings while the GIL is held, then
 * runs the model with the GIL released through without_gil. value_or_raise turns a failed Result
 * into a Python exception, using raise_python_error for embedder errors. encode returns a list of
 * floats; encode_many returns a NumPy array over a heap buffer owned by a capsule.
 */
#include "zavmir_embed_core/register.h"

#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

constexpr const char* kEncodeManyDoc =
    "Encode a list of texts to an array of shape (len(texts), 384), float32.\n\n"
    "Row i equals encode(texts[i]) bit for bit. The texts are embedded together (their\n"
    "tokens share every matrix product), which is much faster per text than a loop over\n"
    "encode. The GIL is released while they are tokenized and embedded. An item that is\n"
    "not a str raises TypeError and a text that cannot be embedded raises RuntimeError,\n"
    "each naming the index of the item.";

struct Embedder {
  std::unique_ptr<bert::BertEmbedder> model;
};

// nanobind passes uninitialised storage; placement new constructs Embedder only after loading
// succeeded, since value_or_raise raises first otherwise. Loading runs without the GIL.
void init_embedder(Embedder* self) {
  std::unique_ptr<bert::BertEmbedder> model =
      support::value_or_raise(support::without_gil([] { return bert::BertEmbedder::load(); }));
  new (self) Embedder{std::move(model)};
}

// The UTF-8 bytes of `text`, or null when it has none (a lone surrogate).
const char* utf8_of(nb::handle text, Py_ssize_t& size) {
  // A failed conversion leaves a Python error set; it is cleared so the caller raises its own
  // error instead.
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!utf8) PyErr_Clear();
  return utf8;
}

nb::list encode(const Embedder& self, nb::handle text) {
  if (!PyUnicode_Check(text.ptr()))
    support::raise_py(PyExc_TypeError, "encode() argument 'text' must be str, not " +
                                           std::string(Py_TYPE(text.ptr())->tp_name));
  Py_ssize_t size = 0;
  const char* utf8 = utf8_of(text, size);
  if (!utf8) {
    raise_python_error(
        EmbedError::tokenizer("text is not valid Unicode (it holds a lone surrogate)"));
  }
  // Owned bytes, so the model never reads the str object's buffer while the GIL is released.
  std::string copy(utf8, static_cast<std::size_t>(size));
  const bert::Embedding embedding =
      support::value_or_raise(support::without_gil([&] { return self.model->encode(copy); }));
  nb::list result;
  // Each float is widened to double to become a Python float.
  for (float f : embedding) result.append(nb::float_(static_cast<double>(f)));
  return result;
}

nb::object encode_many(const Embedder& self, nb::handle texts) {
  // Only list and tuple pass, the two types the PySequence_Fast macros below accept.
  if (!PyList_Check(texts.ptr()) && !PyTuple_Check(texts.ptr()))
    support::raise_py(PyExc_TypeError,
                      "encode_many() argument 'texts' must be a list of str, not " +
                          std::string(Py_TYPE(texts.ptr())->tp_name));
  // Copied out while the GIL is held: the list may change once it is released.
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(texts.ptr());
  PyObject** items = PySequence_Fast_ITEMS(texts.ptr());
  std::vector<std::string> copies;
  copies.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = items[i];
    if (!PyUnicode_Check(item))
      support::raise_py(PyExc_TypeError, "encode_many() item " + std::to_string(i) +
                                             " of 'texts' must be str, not " +
                                             std::string(Py_TYPE(item)->tp_name));
    Py_ssize_t size = 0;
    const char* utf8 = utf8_of(item, size);
    if (!utf8)
      raise_python_error(EmbedError::tokenizer(
          "text " + std::to_string(i) + " is not valid Unicode (it holds a lone surrogate)"));
    copies.emplace_back(utf8, static_cast<std::size_t>(size));
  }
  // The views point into copies, which live until the call returns.
  std::vector<std::string_view> views(copies.begin(), copies.end());
  // n * kHidden floats, owned by the capsule at once, so the buffer is freed if encode_many raises
  // and otherwise lives as long as the array.
  auto* rows = new std::vector<float>(views.size() * bert::kHidden);
  nb::capsule owner(rows, [](void* p) noexcept { delete static_cast<std::vector<float>*>(p); });
  support::value_or_raise(
      support::without_gil([&] { return self.model->encode_many(views, rows->data()); }));
  const std::size_t shape[2] = {views.size(), bert::kHidden};
  // The array aliases the buffer with shape (n, kHidden); no copy is made.
  return nb::cast(nb::ndarray<nb::numpy, float, nb::ndim<2>>(rows->data(), 2, shape, owner));
}

}  // namespace

void register_module(nb::module_& m) {
  support::export_class<Embedder>(m, "Embedder", kClassDoc, [](auto& cls) {
    // none() lets None reach encode_many, where the list/tuple check raises TypeError naming
    // NoneType.
    cls.def("__init__", &init_embedder)
        .def("encode", &encode, nb::arg("text"),
             nb::sig("def encode(self, text: str) -> list[float]"), kEncodeDoc)
        .def("encode_many", &encode_many, nb::arg("texts").none(),
             nb::sig("def encode_many(self, texts: list[str]) -> numpy.ndarray"), kEncodeManyDoc);
  });
}

}  // namespace zavmir_embed_core
