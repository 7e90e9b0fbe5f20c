#pragma once
// The per-object busy guard. A Python object's methods mark themselves while they run: a
// method that changes the object needs the object to itself and raises RuntimeError when
// another thread is inside any method of it (possible while that method has released the
// GIL); methods that only read may overlap. Only touched with the GIL held.

namespace kelvoengine::py {

struct BusyState {
  int readers = 0;
  bool writer = false;
};

// Entered by a method that changes the object.
class ExclusiveUse {
 public:
  ExclusiveUse(BusyState& state, const char* class_name);
  ~ExclusiveUse() { state_.writer = false; }
  ExclusiveUse(const ExclusiveUse&) = delete;
  ExclusiveUse& operator=(const ExclusiveUse&) = delete;

 private:
  BusyState& state_;
};

// Entered by a method that only reads the object but may release the GIL.
class SharedUse {
 public:
  SharedUse(BusyState& state, const char* class_name);
  ~SharedUse() { --state_.readers; }
  SharedUse(const SharedUse&) = delete;
  SharedUse& operator=(const SharedUse&) = delete;

 private:
  BusyState& state_;
};

}  // namespace kelvoengine::py
