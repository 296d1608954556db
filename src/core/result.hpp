#pragma once

#include <expected>
#include <utility>

#include "core/error.hpp"

namespace tavik {

// Every fallible operation answers a value or the error that explains why not.
template <typename T>
using Result = std::expected<T, TavikError>;

inline std::unexpected<TavikError> fail(TavikError error) { return std::unexpected(std::move(error)); }

}  // namespace tavik

// Propagates the error of a Result and otherwise yields its value (a GNU statement expression).
#define TAVIK_TRY(expression)                                                             \
  ({                                                                                      \
    auto tavik_try_result_ = (expression);                                                \
    if (!tavik_try_result_) return std::unexpected(std::move(tavik_try_result_).error()); \
    std::move(tavik_try_result_).value();                                                 \
  })

// For Result<void> and for results whose value is not needed.
#define TAVIK_TRY_VOID(expression)                                                        \
  do {                                                                                    \
    auto tavik_try_result_ = (expression);                                                \
    if (!tavik_try_result_) return std::unexpected(std::move(tavik_try_result_).error()); \
  } while (false)
