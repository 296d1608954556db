/*
 * Receives GLib's structured log entries, picks the domain and the message out of their fields and
 * passes them on as one event of this program's log. The domain becomes the target and GLib's
 * levels are folded into the program's own, so the usual filter decides what is written. GLib
 * calls the writer function on the thread that logs.
 */
#include "logging/glib_bridge.hpp"

#include <glib.h>

#include <cstring>

#include "logging/log.hpp"

namespace tavik::logging {
namespace {

log::Level level_of(GLogLevelFlags flags) {
  // The flags can carry bits besides the level, so each test is a mask, with the most severe level
  // first.
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return log::Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
  return log::Level::Debug;
}

std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) return {};
  const auto* text = static_cast<const char*>(field.value);
  // A negative length marks a zero-terminated string; otherwise the length counts the bytes.
  return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write_glib_message(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  std::string_view domain;
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = field_text(fields[i]);
    if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = field_text(fields[i]);
  }
  const log::Level level = level_of(flags);
  try {
    const std::string target = glib_target(domain);
    if (log::enabled(level, target)) {
      const log::Field field("message", message);
      log::write(level, target, "glib.message", std::span<const log::Field>(&field, 1));
    }
  } catch (...) {
    // Nothing may unwind into GLib; a message lost for want of memory is the lesser harm.
  }
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

std::string glib_target(std::string_view domain) {
  if (domain.empty()) return "glib";
  std::string target;
  // Only '-' grows, to two characters, so the extra four cover up to four of them without another
  // allocation.
  target.reserve(domain.size() + 4);
  for (const char c : domain) {
    if (c >= 'A' && c <= 'Z')
      target.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')
      target.push_back(c);
    else if (c == '-')
      target.append("::");
    else
      target.push_back('_');
  }
  return target;
}

void forward_glib_messages() { g_log_set_writer_func(write_glib_message, nullptr, nullptr); }

}  // namespace tavik::logging
