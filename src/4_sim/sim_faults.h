// Fault injection of the simulated instruments: the fault texts accepted by
// SpecSim_SetFault and what they switch on.
#pragma once

namespace prismora::sim {

enum class FaultMode {
    None,
    Unplug,      // the instrument is gone: I/O fails, enumeration omits it
    NoReply,     // writes are taken, nothing is done and nothing comes back
    ShortReply,  // every reply loses its second half
    Stall,       // writes never complete (they time out)
    Garbage,     // reply bytes are replaced by random bytes of the same length
    KernelDriver,  // a kernel driver holds the interface (the host detaches it)
    NoPermission,  // the device node cannot be opened (no udev rule): EACCES
};

// A parsed fault text.  "none" clears the mode and the busy count;
// "serial-busy N" sets only the busy count; "leftovers" only queues the
// leftovers of an interrupted session (once; "none" does not take them
// back); the others set only the mode.
struct FaultChange {
    bool clearAll = false;
    bool setMode = false;
    FaultMode mode = FaultMode::None;
    bool setSerialBusy = false;
    int serialBusy = 0;
    bool queueLeftovers = false;
};

// False for a text that is not a fault.
bool parseFault(const char* text, FaultChange* change);

const char* faultName(FaultMode mode);

}  // namespace prismora::sim
