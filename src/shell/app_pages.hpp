#pragma once

#include "shell/page_assets.hpp"

namespace tavik::shell {

// The front end embedded into the program (library tavik_pages, from the CMake cache variable
// TAVIK_UI_DIST).
const PageAssets& app_pages();

}  // namespace tavik::shell
