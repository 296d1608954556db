/*
 * Binds the text engine's C functions at run time instead of at link time. The first call of
 * functions() loads the library and looks up every entry point; later calls reuse that one
 * outcome, whether it is the function table or the problem text.
 */
#include "vision/engine_library.hpp"

#include <string>

#include <fmt/format.h>

#include "core/system_library.hpp"

namespace tavik::vision::engine_library {
namespace {

struct Loaded {
  Functions functions{};
  std::string problem;  // empty once every function is found
};

Loaded load() {
  // Global, so that the engine's parallel regions find the program's own entry points before the OpenMP
  // runtime's. Leptonica's functions come through the engine, which depends on it.
  system_library::Lookup library(TAVIK_TESSERACT_LIBRARY, true);
  Loaded loaded;
  // Each lookup writes through this reference into the result that is returned.
  Functions& f = loaded.functions;
  library.find("pixCreate", f.pix_create);
  library.find("pixDestroy", f.pix_destroy);
  library.find("pixGetData", f.pix_get_data);
  library.find("pixGetWpl", f.pix_get_wpl);
  library.find("pixInvert", f.pix_invert);
  library.find("pixScale", f.pix_scale);
  library.find("TessBaseAPICreate", f.create);
  library.find("TessBaseAPIDelete", f.destroy);
  library.find("TessBaseAPIEnd", f.end);
  library.find("TessBaseAPISetVariable", f.set_variable);
  library.find("TessBaseAPIInit2", f.init);
  library.find("TessBaseAPISetPageSegMode", f.set_page_seg_mode);
  library.find("TessBaseAPISetImage2", f.set_image);
  library.find("TessBaseAPISetSourceResolution", f.set_source_resolution);
  library.find("TessBaseAPIRecognize", f.recognize);
  library.find("TessBaseAPIGetIterator", f.get_iterator);
  library.find("TessResultIteratorDelete", f.delete_iterator);
  library.find("TessResultIteratorGetUTF8Text", f.iterator_text);
  library.find("TessResultIteratorNext", f.iterator_next);
  // Text got from the iterator belongs to the caller and has to be released with this function,
  // not with free or delete.
  library.find("TessDeleteText", f.delete_text);
  // Recognition can be given a monitor, whose cancel function receives the pointer set as its
  // cancel data.
  library.find("TessMonitorCreate", f.create_monitor);
  library.find("TessMonitorDelete", f.delete_monitor);
  library.find("TessMonitorSetCancelFunc", f.set_cancel_function);
  library.find("TessMonitorSetCancelThis", f.set_cancel_data);
  // Asked once after all lookups, so no single find needs its own check.
  loaded.problem = library.problem();
  return loaded;
}

}  // namespace

Result<const Functions*> functions() {
  // A function-local static is initialised once even when threads race here; the others wait for
  // the first. A failure is kept too, so a library installed later is not found until the program
  // restarts.
  static const Loaded loaded = load();
  if (!loaded.problem.empty())
    return fail(
        TavikError::platform(system_library::unusable("the text engine", loaded.problem, TAVIK_TESSERACT_PACKAGE)));
  // Points into the static, so callers may keep it and must not free it.
  return &loaded.functions;
}

}  // namespace tavik::vision::engine_library
