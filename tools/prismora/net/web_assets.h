// Files of the live page, built into the tool from tools/prismora/net/web/.
#pragma once

#include <cstddef>
#include <string>

namespace prismora::cli {

struct WebAsset {
    const char* path;         // "/app.js"; "/index.html" is also served as "/"
    const char* contentType;  // "text/javascript; charset=utf-8"
    const unsigned char* data;
    std::size_t size;
};

// The asset for a request path, or null.
const WebAsset* findWebAsset(const std::string& path);

}  // namespace prismora::cli
