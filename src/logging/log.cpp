#include "logging/log.hpp"

#include <cstdio>
#include <string>

namespace tavik::log {

// Interim output until the structured logger is installed: warnings and errors to standard error.
bool enabled(Level level, std::string_view) noexcept { return level <= Level::Warn; }

void write(Level level, std::string_view target, std::string_view event, std::span<const Field> fields) {
  static constexpr std::string_view names[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  std::string line;
  line.append(names[static_cast<int>(level)]).append(" ").append(target).append(": ").append(event);
  for (const auto& field : fields) {
    line.append(" ").append(field.name).append("=");
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string_view>)
            line.append(v);
          else if constexpr (std::is_same_v<V, bool>)
            line.append(v ? "true" : "false");
          else
            line.append(std::to_string(v));
        },
        field.value);
  }
  line.push_back('\n');
  std::fputs(line.c_str(), stderr);
}

}  // namespace tavik::log
