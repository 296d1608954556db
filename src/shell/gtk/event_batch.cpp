#include "shell/gtk/event_batch.hpp"

#include <memory>

#include "core/uuid.hpp"

namespace tavik::shell::gtk {
namespace {

// Bytes over the payload's text, its terminating NUL included when asked, keeping the payload alive.
GBytes* shared_bytes(const SharedPayload& payload, bool with_terminator) {
  auto keeper = std::make_unique<SharedPayload>(payload);
  return g_bytes_new_with_free_func(
      payload->c_str(), payload->size() + (with_terminator ? 1 : 0),
      [](gpointer kept) { const std::unique_ptr<SharedPayload> owned(static_cast<SharedPayload*>(kept)); },
      keeper.release());
}

// A string value over the payload's own bytes.
GVariant* shared_string(const SharedPayload& payload) {
  GBytes* bytes = shared_bytes(payload, true);
  // Not trusted: GLib checks the text is UTF-8 without a NUL before anyone reads it, as it does for a copy.
  GVariant* value = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, FALSE);
  g_bytes_unref(bytes);
  return value;
}

}  // namespace

GVariant* EventBatch::start() {
  calling_ = true;
  in_call_ = std::exchange(waiting_, {});
  std::size_t total = 0;
  for (const BatchedEvent& event : in_call_) total += event.payload->size();
  const bool parcel = total >= kParcelBytes;
  parcel_token_ = parcel ? new_uuid() : std::string();

  GVariantDict names;
  g_variant_dict_init(&names, nullptr);
  GVariantDict payloads;
  g_variant_dict_init(&payloads, nullptr);
  GVariantDict sizes;
  g_variant_dict_init(&sizes, nullptr);
  for (std::size_t i = 0; i < in_call_.size(); ++i) {
    const std::string key = std::to_string(i);
    g_variant_dict_insert(&names, key.c_str(), "s", in_call_[i].name.c_str());
    if (parcel) {
      // A number of the page's own kind: exact far beyond any payload's size.
      g_variant_dict_insert(&sizes, key.c_str(), "d", static_cast<double>(in_call_[i].payload->size()));
    } else {
      g_variant_dict_insert_value(&payloads, key.c_str(), shared_string(in_call_[i].payload));
    }
  }
  const std::string address = parcel ? std::string(kParcelAddress) + parcel_token_ : std::string();
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "count", "u", static_cast<guint32>(in_call_.size()));
  g_variant_dict_insert_value(&arguments, "names", g_variant_dict_end(&names));
  g_variant_dict_insert_value(&arguments, "payloads", g_variant_dict_end(&payloads));
  g_variant_dict_insert(&arguments, "parcel", "s", address.c_str());
  g_variant_dict_insert_value(&arguments, "sizes", g_variant_dict_end(&sizes));
  return g_variant_ref_sink(g_variant_dict_end(&arguments));
}

std::vector<SharedPayload> EventBatch::take_parcel(std::string_view token) {
  if (parcel_token_.empty() || token != parcel_token_) return {};
  parcel_token_.clear();
  std::vector<SharedPayload> payloads;
  payloads.reserve(in_call_.size());
  for (const BatchedEvent& event : in_call_) payloads.push_back(event.payload);
  return payloads;
}

GInputStream* parcel_body(std::span<const SharedPayload> payloads) {
  GInputStream* body = g_memory_input_stream_new();
  for (const SharedPayload& payload : payloads) {
    GBytes* bytes = shared_bytes(payload, false);
    g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(body), bytes);
    g_bytes_unref(bytes);
  }
  return body;
}

}  // namespace tavik::shell::gtk
