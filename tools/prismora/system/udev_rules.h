// The udev rules of packaging/69-prismora.rules, built into the tool so
// that `prismora doctor --print-rules` gives them to an installed user.
#pragma once

namespace prismora::cli {

extern const char* const kUdevRules;

}  // namespace prismora::cli
