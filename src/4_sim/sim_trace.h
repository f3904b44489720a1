// The host-to-device traffic of one simulated instrument, one line per
// transfer:
//   HID output report:  "W" and every byte of the report ("W 00 04 1e 00 ...")
//   HID input report:   "R" and the number of bytes delivered ("R 65")
//   bulk write:         "W", the endpoint, the bytes ("W 01 02 40 9c 00 00")
//   bulk read:          "R", the endpoint, the bytes delivered ("R 82 4097")
// Bytes and endpoints are two-digit lower-case hex, counts decimal.  The
// oldest lines are dropped once kMaxLines are held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace prismora::sim {

class Trace {
public:
    static constexpr size_t kMaxLines = 200000;

    // endpoint < 0: a HID report (no endpoint column).
    void write(int endpoint, const uint8_t* data, size_t length);
    void read(int endpoint, size_t delivered);
    void clear() { lines_.clear(); }

    // All lines, each followed by a line feed.
    std::string text() const;

private:
    void push(std::string line);
    std::deque<std::string> lines_;
};

}  // namespace prismora::sim
