// The diagnostic log: one plain text line per call, written to standard
// output through the C runtime's buffered stream, without prefix, level or
// time stamp.  Logging never changes a status and never fails a call.
#pragma once

namespace prismora {

// SpecLogWrite: writes text followed by one line feed ("%s\n").
void SpecLogWrite(const char* text);

// Formats one line (printf rules) into a stack buffer and writes it;
// longer lines are formatted on the heap.
void SpecLogf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace prismora
