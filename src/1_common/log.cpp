#include "1_common/log.h"

#include <cstdarg>
#include <cstdio>
#include <memory>

namespace prismora {

void SpecLogWrite(const char* text) {
    std::printf("%s\n", text ? text : "");
}

void SpecLogf(const char* format, ...) {
    if (format == nullptr) return;
    // One stdio call per line, so lines from several threads never mix.
    // Lines are formatted on the stack; only an unusually long one goes to
    // the heap.
    char line[512];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int needed = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (needed >= 0 && static_cast<size_t>(needed) < sizeof line) {
        SpecLogWrite(line);
    } else if (needed >= 0) {
        auto big = std::make_unique<char[]>(static_cast<size_t>(needed) + 1);
        std::vsnprintf(big.get(), static_cast<size_t>(needed) + 1, format, again);
        SpecLogWrite(big.get());
    }
    va_end(again);
}

}  // namespace prismora
