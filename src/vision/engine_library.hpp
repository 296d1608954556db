#pragma once

#include <leptonica/allheaders.h>
#include <tesseract/capi.h>

#include "core/result.hpp"

// Tesseract and leptonica are loaded on the first read of the screen, not when the program starts: with their
// dozens of libraries and the engine's many settings objects built at load, they cost a noticeable part of
// start-up for a feature that many sessions never use.
namespace tavik::vision::engine_library {

// The engine's functions this program calls, through its C interface.
struct Functions {
  decltype(&pixCreate) pix_create;
  decltype(&pixDestroy) pix_destroy;
  decltype(&pixGetData) pix_get_data;
  decltype(&pixGetWpl) pix_get_wpl;
  decltype(&pixInvert) pix_invert;
  decltype(&pixScale) pix_scale;
  decltype(&TessBaseAPICreate) create;
  decltype(&TessBaseAPIDelete) destroy;
  decltype(&TessBaseAPIEnd) end;
  decltype(&TessBaseAPISetVariable) set_variable;
  decltype(&TessBaseAPIInit2) init;
  decltype(&TessBaseAPISetPageSegMode) set_page_seg_mode;
  decltype(&TessBaseAPISetImage2) set_image;
  decltype(&TessBaseAPISetSourceResolution) set_source_resolution;
  decltype(&TessBaseAPIRecognize) recognize;
  decltype(&TessBaseAPIGetIterator) get_iterator;
  decltype(&TessResultIteratorDelete) delete_iterator;
  decltype(&TessResultIteratorGetUTF8Text) iterator_text;
  decltype(&TessResultIteratorNext) iterator_next;
  decltype(&TessDeleteText) delete_text;
  decltype(&TessMonitorCreate) create_monitor;
  decltype(&TessMonitorDelete) delete_monitor;
  decltype(&TessMonitorSetCancelFunc) set_cancel_function;
  decltype(&TessMonitorSetCancelThis) set_cancel_data;
};

// The engine's functions, loaded on the first call and kept for the life of the process. Fails with kind
// platform, naming the package to install, when the library or one of its functions cannot be found.
Result<const Functions*> functions();

}  // namespace tavik::vision::engine_library
