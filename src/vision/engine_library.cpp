#include "vision/engine_library.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include <fmt/format.h>

namespace tavik::vision::engine_library {
namespace {

struct Loaded {
  Functions functions{};
  std::string error;  // empty once every function is found
};

// Finds `name` in the engine library or the libraries it depends on (leptonica among them).
template <typename Function>
void find(void* library, const char* name, Function& function, std::string& error) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  if (function == nullptr && error.empty()) error = fmt::format("the function {} is missing from it", name);
}

Loaded load() {
  Loaded loaded;
  // Kept open for the life of the process: a read may start on any thread at any time. Global, so that the
  // engine's parallel regions find the program's own entry points before the OpenMP runtime's.
  void* library = dlopen(TAVIK_TESSERACT_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    loaded.error = reason != nullptr ? reason : "it could not be opened";
    return loaded;
  }
  Functions& f = loaded.functions;
  std::string& error = loaded.error;
  find(library, "pixCreate", f.pix_create, error);
  find(library, "pixDestroy", f.pix_destroy, error);
  find(library, "pixGetData", f.pix_get_data, error);
  find(library, "pixGetWpl", f.pix_get_wpl, error);
  find(library, "pixInvert", f.pix_invert, error);
  find(library, "pixScale", f.pix_scale, error);
  find(library, "TessBaseAPICreate", f.create, error);
  find(library, "TessBaseAPIDelete", f.destroy, error);
  find(library, "TessBaseAPIEnd", f.end, error);
  find(library, "TessBaseAPISetVariable", f.set_variable, error);
  find(library, "TessBaseAPIInit2", f.init, error);
  find(library, "TessBaseAPISetPageSegMode", f.set_page_seg_mode, error);
  find(library, "TessBaseAPISetImage2", f.set_image, error);
  find(library, "TessBaseAPISetSourceResolution", f.set_source_resolution, error);
  find(library, "TessBaseAPIRecognize", f.recognize, error);
  find(library, "TessBaseAPIGetIterator", f.get_iterator, error);
  find(library, "TessResultIteratorDelete", f.delete_iterator, error);
  find(library, "TessResultIteratorGetUTF8Text", f.iterator_text, error);
  find(library, "TessResultIteratorNext", f.iterator_next, error);
  find(library, "TessDeleteText", f.delete_text, error);
  find(library, "TessMonitorCreate", f.create_monitor, error);
  find(library, "TessMonitorDelete", f.delete_monitor, error);
  find(library, "TessMonitorSetCancelFunc", f.set_cancel_function, error);
  find(library, "TessMonitorSetCancelThis", f.set_cancel_data, error);
  return loaded;
}

}  // namespace

Result<const Functions*> functions() {
  static const Loaded loaded = load();
  if (!loaded.error.empty())
    return fail(TavikError::platform(
        fmt::format("the text engine could not be loaded ({}: {}). Install it with your package manager: the "
                    "package {}.",
                    TAVIK_TESSERACT_LIBRARY, loaded.error, TAVIK_TESSERACT_PACKAGE)));
  return &loaded.functions;
}

}  // namespace tavik::vision::engine_library
