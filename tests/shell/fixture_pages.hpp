#pragma once

#include "shell/page_assets.hpp"

namespace tavik::shell {

// tests/shell/fixtures/dist, embedded by tools/embed_pages.mjs.
const PageAssets& fixture_pages();

}  // namespace tavik::shell
