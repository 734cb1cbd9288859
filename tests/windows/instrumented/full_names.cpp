// Overloads, const and non-const members, constructors and a destructor,
// lambdas, a function in an anonymous namespace, members defined inside and
// outside their class, and a member of a class template whose name has
// more than 1,000 characters.
#include "full_names.h"

#include <utility>

namespace {

volatile int gSink;

__attribute__((noinline)) int Hidden(int value) { return value + gSink; }

}  // namespace

namespace shapes {

__attribute__((noinline)) int Overloaded(int value) { return value + 1 + gSink; }
__attribute__((noinline)) int Overloaded(double value) { return static_cast<int>(value) + 2 + gSink; }
__attribute__((noinline)) int Overloaded(const char* text, int length) { return text[0] + length + gSink; }

class Widget {
 public:
  __attribute__((noinline)) Widget() : value_(gSink) {}
  __attribute__((noinline)) explicit Widget(int value) : value_(value + gSink) {}
  __attribute__((noinline)) ~Widget() { gSink = value_; }
  // Defined inside the class: the debug information names it without scope.
  __attribute__((noinline)) int& At(int) { return value_; }
  __attribute__((noinline)) const int& At(int) const { return value_; }
  int Outside(int add) const;

 private:
  int value_;
};

__attribute__((noinline)) int Widget::Outside(int add) const { return value_ + add; }

using Level0 = std::pair<int, long>;
using Level1 = std::pair<Level0, Level0>;
using Level2 = std::pair<Level1, Level1>;
using Level3 = std::pair<Level2, Level2>;
using Level4 = std::pair<Level3, Level3>;
using Level5 = std::pair<Level4, Level4>;

template <typename T>
struct Box {
  __attribute__((noinline)) int Size(int add) const { return static_cast<int>(sizeof(T)) + add + gSink; }
};

}  // namespace shapes

int FullNamesWork(int value) {
  using shapes::Overloaded;
  int total = Overloaded(value) + Overloaded(2.5) + Overloaded("abc", 3) + Hidden(value);
  {
    shapes::Widget plain;
    shapes::Widget made(value);
    const shapes::Widget& constant = made;
    total += plain.At(0) + constant.At(1) + made.Outside(2);
  }
  auto twice = [](int x) __attribute__((noinline)) { return 2 * x + gSink; };
  auto thrice = [&total](int x) __attribute__((noinline)) { return 3 * x + total + gSink; };
  total += twice(value) + thrice(value);
  total += shapes::Box<shapes::Level5>().Size(value);
  return total;
}
