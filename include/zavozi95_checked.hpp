// zavozi95_checked.hpp - size arithmetic that cannot wrap.
//
// Each answers true and stores the exact result when it fits the type of
// *out, and false otherwise (then *out holds nothing useful). The operands
// may be of any integer types: the check is on the exact value. Used by the
// C++ layer and by the library itself wherever a size grows by a header or
// is multiplied out.
#ifndef ZAVOZI95_CHECKED_HPP
#define ZAVOZI95_CHECKED_HPP

namespace zor {

template <typename Out, typename A, typename B>
constexpr bool checked_add(A a, B b, Out* out) noexcept {
  return !__builtin_add_overflow(a, b, out);
}

template <typename Out, typename A, typename B>
constexpr bool checked_mul(A a, B b, Out* out) noexcept {
  return !__builtin_mul_overflow(a, b, out);
}

}  // namespace zor

#endif  // ZAVOZI95_CHECKED_HPP
