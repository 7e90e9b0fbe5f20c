#pragma once
// Helpers shared by the store's C++ tests.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "kelvobrain/btree/page.h"
#include "kelvobrain/pager.h"

namespace kelvobrain::testing {

// A fresh temporary directory, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvo-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

template <class T>
T expect_ok(Result<T> r) {
  if (!r.ok()) {
    ADD_FAILURE() << r.error().display();
    std::abort();
  }
  return std::move(r).value();
}
inline void expect_ok(Result<void> r) {
  if (!r.ok()) {
    ADD_FAILURE() << r.error().display();
    std::abort();
  }
}

template <class T>
StoreError expect_err(Result<T> r) {
  if (r.ok()) {
    ADD_FAILURE() << "expected an error";
    std::abort();
  }
  return std::move(r).error();
}

}  // namespace kelvobrain::testing
