#pragma once
// The result type under every module's result alias: a std::expected that the compiler
// insists the caller looks at. An alias of std::expected cannot carry [[nodiscard]], so
// this thin derived class does; it adds no state and no behaviour, and converts both ways
// with the std::expected of the same value and error.
//
// Copying an Outcome from an Outcome (or from its std::expected) never goes through the
// inherited value constructor: the language leaves inherited constructors out when the one
// argument is the class itself or its base, so `Outcome<bool, E>` copies its state rather
// than building a value from the source's `operator bool`.
#include <expected>
#include <type_traits>
#include <utility>

namespace venlox {

namespace outcome_detail {
template <class U>
inline constexpr bool is_unexpected = false;
template <class G>
inline constexpr bool is_unexpected<std::unexpected<G>> = true;
}  // namespace outcome_detail

template <class T, class E>
class [[nodiscard]] Outcome : public std::expected<T, E> {
  using Expected = std::expected<T, E>;

  static constexpr const Expected& plain(const Outcome& o) { return o; }

 public:
  using Expected::Expected;

  constexpr Outcome() = default;
  constexpr Outcome(const Expected& result) : Expected(result) {}
  constexpr Outcome(Expected&& result) : Expected(std::move(result)) {}

  // The comparisons of std::expected, taking the Outcome as it is: through the base class
  // alone they would compete with std::expected's own templates and be ambiguous.
  friend constexpr bool operator==(const Outcome& a, const Outcome& b) { return plain(a) == plain(b); }
  template <class G>
  friend constexpr bool operator==(const Outcome& a, const std::unexpected<G>& e) {
    return plain(a) == e;
  }
  template <class U>
    requires(!std::is_base_of_v<Expected, U> && !outcome_detail::is_unexpected<U>)
  friend constexpr bool operator==(const Outcome& a, const U& value) {
    return plain(a) == value;
  }
};

}  // namespace venlox
