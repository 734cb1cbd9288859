#pragma once
// Instrumented functions whose calling-context tree is known: one function
// reached by two paths with different call counts and costs, a recursion,
// an exception unwinding three frames, and a thread that ends inside
// instrumented code. Built at -O1; nothing here calls an inline function
// of a library header, so every instrumented call is one of these.

// The program, as one outermost call:
//
//   PathsMain
//     ViaShort            Shared x3, little work each
//     ViaLong             Shared x1, much work
//     Nest(3)             Nest Nest Nest, one inside the other
//     CatchThree x5       PassOn, Throw (throws, caught in CatchThree),
//                         then Shared once
void PathsMain();

// Ends the calling thread inside EndsInner, which EndsOuter called.
void EndsOuter();
