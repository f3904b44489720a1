// The environment variables that turn the simulator on when the library
// loads:
//   PRISMORA_SIMULATE        comma-separated vid:pid pairs in hex, each with
//                            an optional @serial ("1c6b:0009,2457:1022@HR4C1234");
//                            set (even empty) = simulation enabled
//   PRISMORA_SIM_TIME_SCALE  the simulated instruments' time scale, a number
//                            from 0.001 to 100 (3_transport/backends.h);
//                            anything else is ignored with a message
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace prismora::sim {

struct EnvInstrument {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    bool hasSerial = false;
    std::string serial;
};

// Parses a PRISMORA_SIMULATE text.  False, with a reason in *error, when any
// part of it is not a known instrument with a valid serial; *out is then
// left empty.
bool parseSimulateList(const std::string& text, std::vector<EnvInstrument>* out,
                       std::string* error);

// Parses a PRISMORA_SIM_TIME_SCALE text: a finite number above 0.
bool parseTimeScale(const std::string& text, double* scale);

// Applies the two values (null = variable not set): enables simulation and
// attaches the instruments, sets the time scale.  Problems are written to
// `messages` (standard error at load time) and nothing is attached for a
// list with a problem.  Returns the number of instruments attached, or -1
// when a value was refused.
int applyEnvironment(const char* simulate, const char* timeScale, std::FILE* messages);

}  // namespace prismora::sim
