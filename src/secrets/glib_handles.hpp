#pragma once

// Owning handles for the GLib values the Secret Service code holds. Internal to the secrets module.

#include <glib.h>

#include <memory>

namespace tavik::secrets::detail {

struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
struct VariantDeleter {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using Error = std::unique_ptr<GError, ErrorDeleter>;
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

}  // namespace tavik::secrets::detail
