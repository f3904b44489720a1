// Captures what the library writes to standard output (its diagnostic log)
// while a test runs.
#pragma once

#include <string>
#include <vector>

namespace prismora::test {

class LogCapture {
public:
    LogCapture();   // starts capturing
    ~LogCapture();  // stops, if lines() was not called
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Stops capturing and returns the captured lines (without line feeds).
    std::vector<std::string> lines();

private:
    bool active_ = true;
};

// Index of the first line equal to `line` at or after `from`, or -1.
int findLine(const std::vector<std::string>& lines, const std::string& line, int from = 0);

}  // namespace prismora::test
