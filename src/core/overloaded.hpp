#pragma once

namespace tavik {

// A visitor made of lambdas: std::visit(Overloaded{[](const A&) {...}, [](const B&) {...}}, variant).
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for compilers without deduction from aggregate initialisation (clang before 17).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace tavik
