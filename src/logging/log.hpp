#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <variant>

namespace tavik::log {

enum class Level : std::uint8_t { Error, Warn, Info, Debug, Trace };

// A field value borrows its text: it lives only for the call that logs it.
using Value = std::variant<bool, std::int64_t, std::uint64_t, double, std::string_view>;

struct Field {
  std::string_view name;
  Value value;

  Field(std::string_view field_name, bool v) : name(field_name), value(v) {}
  template <std::signed_integral T>
  Field(std::string_view field_name, T v) : name(field_name), value(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Field(std::string_view field_name, T v)
      : name(field_name), value(static_cast<std::uint64_t>(v)) {}
  template <std::floating_point T>
  Field(std::string_view field_name, T v) : name(field_name), value(static_cast<double>(v)) {}
  template <typename T>
  requires std::convertible_to<const T&, std::string_view> Field(std::string_view field_name, const T& v)
      : name(field_name), value(std::string_view(v)) {}
};

// Whether an event of this level and target passes the installed filter. Cheap: call sites check it
// before they build field values.
bool enabled(Level level, std::string_view target) noexcept;

// Formats the event on the caller's thread and hands the line to the installed output (logging/logger.hpp):
// with a log directory the line is queued for the writer thread and the caller never waits for the disk
// (a full queue drops the line); without one it goes to standard output at once.
void write(Level level, std::string_view target, std::string_view event, std::span<const Field> fields);

inline void emit(Level level, std::string_view target, std::string_view event, std::initializer_list<Field> fields) {
  if (enabled(level, target)) write(level, target, event, std::span<const Field>(fields.begin(), fields.size()));
}

inline void error(std::string_view target, std::string_view event, std::initializer_list<Field> fields = {}) {
  emit(Level::Error, target, event, fields);
}
inline void warn(std::string_view target, std::string_view event, std::initializer_list<Field> fields = {}) {
  emit(Level::Warn, target, event, fields);
}
inline void info(std::string_view target, std::string_view event, std::initializer_list<Field> fields = {}) {
  emit(Level::Info, target, event, fields);
}
inline void debug(std::string_view target, std::string_view event, std::initializer_list<Field> fields = {}) {
  emit(Level::Debug, target, event, fields);
}

}  // namespace tavik::log
