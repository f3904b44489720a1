#include "scripted/handles.h"

#include <cstdio>
#include <cstdlib>

namespace prismora::scripted {

void foreignHandle(const char* backend) {
    std::fprintf(stderr, "%s backend: a handle it did not open, or one closed already\n",
                 backend);
    std::abort();
}

}  // namespace prismora::scripted
