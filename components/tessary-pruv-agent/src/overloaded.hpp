#pragma once
// One visitor from several lambdas, for std::visit over the conversation's
// variants.
namespace tessary_pruv_agent {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace tessary_pruv_agent
