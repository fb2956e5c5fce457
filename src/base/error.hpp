#pragma once
// The generic error value: a fixed message plus the chain of causes below it.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace karvel::base {

class Error {
 public:
  explicit Error(std::string message) { m_chain.push_back(std::move(message)); }

  // The outermost message, without its causes.
  const std::string& message() const { return m_chain.front(); }

  // Outermost first: message(), then each cause down to the root.
  const std::vector<std::string>& chain() const { return m_chain; }

  // Wraps this error under a new outer message; the old chain becomes its causes.
  Error context(std::string outer) && {
    m_chain.insert(m_chain.begin(), std::move(outer));
    return std::move(*this);
  }

  // The whole chain joined with sep ("outer: inner: root").
  std::string display_chain(std::string_view sep = ": ") const {
    std::string out;
    for (std::size_t i = 0; i < m_chain.size(); ++i) {
      if (i != 0) out += sep;
      out += m_chain[i];
    }
    return out;
  }

 private:
  std::vector<std::string> m_chain;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace karvel::base

// Early-return helpers for std::expected (g++ 12 has no monadic members).
#define KARVEL_CONCAT_INNER(a, b) a##b
#define KARVEL_CONCAT(a, b) KARVEL_CONCAT_INNER(a, b)

// Evaluates expr; on error returns its error unchanged.
#define TRY(expr)                                                                 \
  do {                                                                            \
    auto&& karvel_try_r_ = (expr);                                                \
    if (!karvel_try_r_) return std::unexpected(std::move(karvel_try_r_).error()); \
  } while (0)

// Declares decl from the value of expr; on error returns its error unchanged.
#define TRY_ASSIGN(decl, expr) TRY_ASSIGN_IMPL(KARVEL_CONCAT(karvel_try_v_, __LINE__), decl, expr)
#define TRY_ASSIGN_IMPL(tmp, decl, expr)                    \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)

// The coroutine twins of TRY and TRY_ASSIGN.
#define CO_TRY(expr)                                                                 \
  do {                                                                               \
    auto&& karvel_try_r_ = (expr);                                                   \
    if (!karvel_try_r_) co_return std::unexpected(std::move(karvel_try_r_).error()); \
  } while (0)
#define CO_TRY_ASSIGN(decl, expr) \
  CO_TRY_ASSIGN_IMPL(KARVEL_CONCAT(karvel_try_v_, __LINE__), decl, expr)
#define CO_TRY_ASSIGN_IMPL(tmp, decl, expr)                    \
  auto tmp = (expr);                                           \
  if (!tmp) co_return std::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)
