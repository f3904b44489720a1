#include "prismora/system/console.h"

#include "PrismoraSDK.h"
#include "prismora/system/status.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace prismora::cli {
namespace {

// A buffered output stream over a file descriptor.
class FdBuffer : public std::streambuf {
public:
    explicit FdBuffer(int fd) : fd_(fd), buffer_(8192) {
        setp(buffer_.data(), buffer_.data() + buffer_.size());
    }
    ~FdBuffer() override { sync(); }
    int fd() const { return fd_; }
    bool failed() const { return failed_; }

protected:
    int_type overflow(int_type ch) override {
        if (sync() != 0) return traits_type::eof();
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(ch);
            pbump(1);
        }
        return traits_type::not_eof(ch);
    }
    int sync() override {
        const char* p = pbase();
        while (p < pptr()) {
            const ssize_t n = ::write(fd_, p, static_cast<size_t>(pptr() - p));
            if (n < 0) {
                if (errno == EINTR) continue;
                failed_ = true;
                setp(buffer_.data(), buffer_.data() + buffer_.size());
                return -1;
            }
            p += n;
        }
        setp(buffer_.data(), buffer_.data() + buffer_.size());
        return 0;
    }

private:
    int fd_;
    bool failed_ = false;
    std::vector<char> buffer_;
};

FdBuffer& outBuffer() {
    static FdBuffer buffer(STDOUT_FILENO);
    return buffer;
}

std::ostream& outStream() {
    static std::ostream stream(&outBuffer());
    return stream;
}

}  // namespace

namespace {

// The log file of --log, written one line at a time by the library's sink
// (which the library calls under its own lock).
std::FILE* g_logFile = nullptr;

void writeLogLine(void* context, const char* line) {
    auto* file = static_cast<std::FILE*>(context);
    std::fputs(line, file);
    std::fputc('\n', file);
    std::fflush(file);
}

void discardLogLine(void*, const char*) {}

}  // namespace

void Console::routeLibraryLog(const std::string& logPath) {
    if (logPath.empty()) {
        SpecExt_SetLogSink(&discardLogLine, nullptr);
        return;
    }
    std::FILE* file = std::fopen(logPath.c_str(), "we");
    if (!file)
        throw CliError(kExitOutput,
                       "cannot open the log file " + logPath + ": " + std::strerror(errno));
    SpecExt_SetLogSink(&writeLogLine, file);
    if (g_logFile) std::fclose(g_logFile);
    g_logFile = file;
}

std::ostream& Console::out() { return outStream(); }

int Console::outFd() { return outBuffer().fd(); }

bool Console::flushOut() {
    outStream().flush();
    return !outBuffer().failed() && outStream().good();
}

bool Console::outIsTerminal() { return ::isatty(outFd()) == 1; }

bool Console::errIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

int Console::outColumns() {
    winsize size{};
    if (::ioctl(outFd(), TIOCGWINSZ, &size) == 0 && size.ws_col >= 20) return size.ws_col;
    return 80;
}

Progress::Progress(bool enabled) : enabled_(enabled) {
    if (enabled_) spinner_ = std::thread([this] { spin(); });
}

Progress::~Progress() {
    if (!enabled_) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (active_) draw(true, "stopped");
        active_ = false;
        stop_ = true;
    }
    spinner_.join();
}

void Progress::step(const std::string& label) {
    if (!enabled_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (active_) draw(true, "done");
    label_ = label;
    detail_.clear();
    active_ = true;
    draw(false, "");
}

void Progress::detail(const std::string& text) {
    if (!enabled_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    detail_ = text;
    if (active_) draw(false, "");
}

void Progress::finish(const std::string& word) {
    if (!enabled_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (active_) draw(true, word);
    active_ = false;
}

void Progress::draw(bool final, const std::string& word) {
    static const char kFrames[] = {'|', '/', '-', '\\'};
    std::string line = "\r\033[K";
    if (final) {
        line += "  " + label_ + (detail_.empty() ? "" : " (" + detail_ + ")") + ": " + word + "\n";
    } else {
        line += std::string(1, kFrames[frame_ % 4]) + " " + label_ +
                (detail_.empty() ? "" : " (" + detail_ + ")") + " ...";
    }
    const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

void Progress::spin() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
        if (!active_) continue;
        ++frame_;
        draw(false, "");
    }
}

bool waitForEnter(const std::string& message) {
    std::cerr << message << " Press Enter to go on (Ctrl-C stops). " << std::flush;
    std::string line;
    if (!std::getline(std::cin, line)) {
        std::cerr << "\n";
        return false;
    }
    return true;
}

}  // namespace prismora::cli
