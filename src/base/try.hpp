#pragma once
// Early return for std::expected (g++ 12's has no monadic members). Included by .cpp files
// only: a public header never depends on these macros.
//
//   KARVEL_TRY(in.expect_end());                       // returns the error unchanged
//   KARVEL_TRY_ASSIGN(auto key, in.string("key", 64)); // declares key from the value
//   KARVEL_CO_TRY(co_await write_frame(socket, ...));  // the coroutine twins co_return
//   KARVEL_CO_TRY_ASSIGN(Frame frame, co_await read_frame(socket));

#define KARVEL_CONCAT_INNER(a, b) a##b
#define KARVEL_CONCAT(a, b) KARVEL_CONCAT_INNER(a, b)

// Evaluates expr; on error returns its error unchanged.
#define KARVEL_TRY(expr)                                                          \
  do {                                                                            \
    auto&& karvel_try_r_ = (expr);                                                \
    if (!karvel_try_r_) return std::unexpected(std::move(karvel_try_r_).error()); \
  } while (0)

// Declares decl from the value of expr; on error returns its error unchanged.
#define KARVEL_TRY_ASSIGN(decl, expr) \
  KARVEL_TRY_ASSIGN_IMPL(KARVEL_CONCAT(karvel_try_v_, __LINE__), decl, expr)
#define KARVEL_TRY_ASSIGN_IMPL(tmp, decl, expr)             \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)

// The coroutine twins of KARVEL_TRY and KARVEL_TRY_ASSIGN.
#define KARVEL_CO_TRY(expr)                                                          \
  do {                                                                               \
    auto&& karvel_try_r_ = (expr);                                                   \
    if (!karvel_try_r_) co_return std::unexpected(std::move(karvel_try_r_).error()); \
  } while (0)
#define KARVEL_CO_TRY_ASSIGN(decl, expr) \
  KARVEL_CO_TRY_ASSIGN_IMPL(KARVEL_CONCAT(karvel_try_v_, __LINE__), decl, expr)
#define KARVEL_CO_TRY_ASSIGN_IMPL(tmp, decl, expr)             \
  auto tmp = (expr);                                           \
  if (!tmp) co_return std::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)
