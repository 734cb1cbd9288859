#pragma once
// Sets or removes a variable of the process environment, where both the
// profiler and the host stand-in read it.
namespace test_env {

void Set(const char* name, const char* value);  // null value removes it

// Sets a variable for the lifetime of the object, then restores it.
class Scoped {
 public:
  Scoped(const char* name, const char* value);
  ~Scoped();
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;

 private:
  const char* name_;
  bool had_;
  char saved_[512];
};

}  // namespace test_env
