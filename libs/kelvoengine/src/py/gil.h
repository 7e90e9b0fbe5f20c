#pragma once
// GilRelease: releases the GIL for its scope. When the interpreter is finalizing by the
// time the scope ends, the thread cannot take the GIL back (CPython would end it with a
// forced unwind through C++ frames); it parks instead and never returns.

#include <Python.h>

namespace kelvoengine::py {

class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease();
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace kelvoengine::py
