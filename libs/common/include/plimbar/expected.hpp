#pragma once
// std::expected where the standard library offers it. Clang 14 (used only for the
// fuzzing build) cannot compile libstdc++'s <expected>, so a minimal stand-in with
// the same spelling serves there; GCC builds always use the standard type.
#if defined(__cpp_lib_expected) || (defined(__GNUC__) && !defined(__clang__))
#include <expected>
namespace plimbar {
using std::expected;
using std::unexpected;
}  // namespace plimbar
#else
#include <utility>
#include <variant>
namespace plimbar {
template <class E>
class unexpected {
 public:
  explicit unexpected(E e) : e_(std::move(e)) {}
  E& error() & { return e_; }
  const E& error() const& { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};
// Deduces E from the argument, so `unexpected(std::string("x"))` needs no template argument.
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  expected() : v_(std::in_place_index<0>) {}
  template <class U = T>
  expected(U&& u) : v_(std::in_place_index<0>, std::forward<U>(u)) {}
  // G may differ from E: an `unexpected<const char*>` converts into an `expected<T, std::string>`.
  // This overload is more specialised than the one above, so an error is not tried as a T.
  template <class G>
  expected(unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error())) {}
  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  // Reading the side not held throws `std::bad_variant_access`, here as in `operator*` and
  // `error()`.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
  template <class U>
  T value_or(U&& u) const& {
    return has_value() ? value() : T(std::forward<U>(u));
  }

 private:
  // Sides are picked by index, 0 for the value and 1 for the error, so T and E may be the same
  // type.
  std::variant<T, E> v_;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  expected() = default;
  template <class G>
  expected(unexpected<G> u) : e_(std::move(u.error())), ok_(false) {}
  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const {}
  void operator*() const {}
  E& error() & { return e_; }
  const E& error() const& { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  // Exists on success too, so E must be default-constructible; `ok_` alone tells success from
  // failure.
  E e_{};
  bool ok_ = true;
};
}  // namespace plimbar
#endif
