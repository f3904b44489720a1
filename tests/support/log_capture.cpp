#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace prismora::test {

LogCapture::LogCapture() {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
}

LogCapture::~LogCapture() {
    if (active_) (void)lines();
}

std::vector<std::string> LogCapture::lines() {
    std::vector<std::string> result;
    if (!active_) return result;
    std::fflush(stdout);
    active_ = false;
    std::istringstream in(testing::internal::GetCapturedStdout());
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

int findLine(const std::vector<std::string>& lines, const std::string& line, int from) {
    for (int i = from < 0 ? 0 : from; i < static_cast<int>(lines.size()); ++i)
        if (lines[static_cast<size_t>(i)] == line) return i;
    return -1;
}

}  // namespace prismora::test
