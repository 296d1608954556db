#include "shell/gtk/event_batch.hpp"

#include <memory>
#include <string>

namespace tavik::shell::gtk {
namespace {

// A string value over the payload's own bytes, its terminating NUL included, keeping the payload alive.
GVariant* shared_string(const SharedPayload& payload) {
  auto keeper = std::make_unique<SharedPayload>(payload);
  GBytes* bytes = g_bytes_new_with_free_func(
      payload->c_str(), payload->size() + 1,
      [](gpointer kept) { const std::unique_ptr<SharedPayload> owned(static_cast<SharedPayload*>(kept)); },
      keeper.release());
  // Not trusted: GLib checks the text is UTF-8 without a NUL before anyone reads it, as it does for a copy.
  GVariant* value = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, FALSE);
  g_bytes_unref(bytes);
  return value;
}

}  // namespace

GVariant* delivery_arguments(std::span<const BatchedEvent> events) {
  GVariantDict list;
  g_variant_dict_init(&list, nullptr);
  for (std::size_t i = 0; i < events.size(); ++i) {
    g_variant_dict_insert(&list, std::to_string(2 * i).c_str(), "s", events[i].name.c_str());
    g_variant_dict_insert_value(&list, std::to_string(2 * i + 1).c_str(), shared_string(events[i].payload));
  }
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, "events", g_variant_dict_end(&list));
  g_variant_dict_insert(&arguments, "count", "u", static_cast<guint32>(2 * events.size()));
  return g_variant_ref_sink(g_variant_dict_end(&arguments));
}

}  // namespace tavik::shell::gtk
