#pragma once

// The visitor made of lambdas that `std::visit` takes throughout the program.

namespace tavelark::core {

/// One visitor made of several lambdas, one per alternative of a variant:
/// `std::visit(Overloaded{[](const A&) {...}, [](const B&) {...}}, v)`.
template <class... Fs> struct Overloaded : Fs... { using Fs::operator()...; };

} // namespace tavelark::core
