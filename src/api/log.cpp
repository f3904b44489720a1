#include "api/log.h"

#include <cstdarg>
#include <cstdio>
#include <memory>

namespace prismora {

void SpecLogWrite(const char* text) {
    std::printf("%s\n", text ? text : "");
}

void SpecLogf(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int needed = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (needed < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(needed) < sizeof line) {
        va_end(again);
        SpecLogWrite(line);
        return;
    }
    auto big = std::make_unique<char[]>(static_cast<size_t>(needed) + 1);
    std::vsnprintf(big.get(), static_cast<size_t>(needed) + 1, format, again);
    va_end(again);
    SpecLogWrite(big.get());
}

}  // namespace prismora
