#include "4_sim/sim_faults.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace prismora::sim {
namespace {

std::string trimmed(const char* text) {
    std::string s(text);
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

struct NamedMode {
    const char* name;
    FaultMode mode;
};

constexpr NamedMode kModes[] = {
    {"unplug", FaultMode::Unplug},          {"no-reply", FaultMode::NoReply},
    {"short-reply", FaultMode::ShortReply}, {"stall", FaultMode::Stall},
    {"garbage", FaultMode::Garbage},        {"kernel-driver", FaultMode::KernelDriver},
    {"no-permission", FaultMode::NoPermission},
};

constexpr int kMaxSerialBusy = 1000000;

}  // namespace

bool parseFault(const char* text, FaultChange* change) {
    if (!text || !change) return false;
    const std::string s = trimmed(text);
    FaultChange result;
    if (s == "none") {
        result.clearAll = true;
        *change = result;
        return true;
    }
    for (const NamedMode& m : kModes) {
        if (s == m.name) {
            result.setMode = true;
            result.mode = m.mode;
            *change = result;
            return true;
        }
    }
    if (s == "leftovers") {
        result.queueLeftovers = true;
        *change = result;
        return true;
    }
    static constexpr char kBusy[] = "serial-busy";
    if (s.compare(0, sizeof kBusy - 1, kBusy) == 0) {
        const std::string rest = s.substr(sizeof kBusy - 1);
        if (rest.empty() || (rest[0] != ' ' && rest[0] != '\t')) return false;
        const std::string number = trimmed(rest.c_str());
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
            return false;
        errno = 0;
        const long n = std::strtol(number.c_str(), nullptr, 10);
        if (errno != 0 || n > kMaxSerialBusy) return false;
        result.setSerialBusy = true;
        result.serialBusy = static_cast<int>(n);
        *change = result;
        return true;
    }
    return false;
}

const char* faultName(FaultMode mode) {
    switch (mode) {
        case FaultMode::None: return "none";
        case FaultMode::Unplug: return "unplug";
        case FaultMode::NoReply: return "no-reply";
        case FaultMode::ShortReply: return "short-reply";
        case FaultMode::Stall: return "stall";
        case FaultMode::Garbage: return "garbage";
        case FaultMode::KernelDriver: return "kernel-driver";
        case FaultMode::NoPermission: return "no-permission";
    }
    return "none";
}

}  // namespace prismora::sim
