// A visitor made of several callables, for std::visit over a std::variant:
//
//   std::visit(dadur_base::Overloaded{[](const Missing& m) { ... }, [](const Invalid& i) { ... }}, error);
#pragma once

namespace dadur_base {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace dadur_base
