// The diagnostic log: one plain text line per call, without prefix, level
// or time stamp.  By default a line goes to standard output through the C
// runtime's buffered stream; a host may route every line to a sink of its
// own instead (setLogSink).  Logging never changes a status and never fails
// a call.
#pragma once

namespace prismora {

// SpecLogWrite: writes text followed by one line feed ("%s\n"), or hands
// the text (without the line feed) to the sink when one is set.
void SpecLogWrite(const char* text);

// Formats one line (printf rules) into a stack buffer and writes it;
// longer lines are formatted on the heap.
// mingw-w64 C++ builds format through mingw's standard-conforming printf
// family, which the compiler calls gnu_printf; its plain "printf" checks the
// Microsoft runtime's dialect, which lacks %zu.
#ifdef __MINGW32__
void SpecLogf(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
#else
void SpecLogf(const char* format, ...) __attribute__((format(printf, 1, 2)));
#endif

// Where log lines go: a null sink means standard output (the default).
// The sink is called for one line at a time, never for two lines at once,
// from whichever thread logs.  Once setLogSink returns, the sink it
// replaced is no longer being called and will not be called again.  A sink
// may itself log or call into the library on the thread it is called on.
using LogSink = void (*)(void* context, const char* line);
void setLogSink(LogSink sink, void* context);

}  // namespace prismora
