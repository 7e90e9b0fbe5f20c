#pragma once
// Helpers shared by the store's C++ tests.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// Page images and transactions for pager-level tests: a recognisable image per (tag, page),
// every page as the pager sees it, and one generation of rewrites.
inline codec::Bytes pattern(std::uint8_t tag, std::uint32_t page_no) {
  codec::Bytes b(btree::page::kPageSize, 0);
  for (std::size_t i = 0; i < btree::page::kChecksumOffset; ++i) {
    b[i] = static_cast<std::uint8_t>(tag * 31 + page_no * 7 + i);
  }
  return b;
}

// Every page image 1..db_size as the pager sees it.
inline std::vector<codec::Bytes> snapshot(pager::Pager& p) {
  const std::uint32_t db = expect_ok(p.read_header_u32(btree::page::kDbSizeOffset));
  std::vector<codec::Bytes> pages;
  for (std::uint32_t n = 1; n <= db; ++n) pages.push_back(*expect_ok(p.read_page(n)));
  return pages;
}

// Rewrites pages 2..db_size with tag and appends `grow` pages (inside an open transaction).
inline void write_generation(pager::Pager& p, std::uint8_t tag, int grow) {
  const std::uint32_t db = expect_ok(p.read_header_u32(btree::page::kDbSizeOffset));
  for (std::uint32_t n = 2; n <= db; ++n) expect_ok(p.write_page(n, pattern(tag, n)));
  for (int i = 0; i < grow; ++i) {
    const std::uint32_t n = expect_ok(p.extend_file());
    expect_ok(p.write_page(n, pattern(tag, n)));
  }
  expect_ok(p.update_header_u32(btree::page::kFreelistCountOffset, tag));
}

}  // namespace kelvobrain::testing
