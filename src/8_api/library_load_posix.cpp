// Start-up of the shared library on Linux: the load step runs as the
// dynamic loader initialises the library (dlopen, or the start of a
// program linked against it).
#include "8_api/library_load.h"

namespace {

__attribute__((constructor)) void prismoraLibraryLoaded() { prismora::loadLibrary(); }

}  // namespace
