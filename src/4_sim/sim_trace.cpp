#include "4_sim/sim_trace.h"

namespace prismora::sim {
namespace {

void appendHex(std::string& out, unsigned value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += ' ';
    out += kDigits[(value >> 4) & 0xF];
    out += kDigits[value & 0xF];
}

}  // namespace

void Trace::push(std::string line) {
    if (lines_.size() >= kMaxLines) lines_.pop_front();
    lines_.push_back(std::move(line));
}

void Trace::write(int endpoint, const uint8_t* data, size_t length) {
    std::string line = "W";
    line.reserve(1 + 3 * (length + 1));
    if (endpoint >= 0) appendHex(line, static_cast<unsigned>(endpoint));
    for (size_t i = 0; i < length; ++i) appendHex(line, data[i]);
    push(std::move(line));
}

void Trace::read(int endpoint, size_t delivered) {
    std::string line = "R";
    if (endpoint >= 0) appendHex(line, static_cast<unsigned>(endpoint));
    line += ' ';
    line += std::to_string(delivered);
    push(std::move(line));
}

std::string Trace::text() const {
    size_t total = 0;
    for (const std::string& line : lines_) total += line.size() + 1;
    std::string out;
    out.reserve(total);
    for (const std::string& line : lines_) {
        out += line;
        out += '\n';
    }
    return out;
}

}  // namespace prismora::sim
