// The tool's own output channels.
//
// The library writes its diagnostic log to the process's standard output.
// The library writes its diagnostic log to the process's standard output
// unless a log sink is set.  The tool keeps its results apart from that log:
// routeLibraryLog() hands every log line to a file (or drops it) through
// SpecExt_SetLogSink, and out() writes to the standard output.  So
// `prismora spectrum --csv - | ...` pipes nothing but data.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace prismora::cli {

class Console {
public:
    // Sends the library's log to logPath ("" discards it).  Throws CliError
    // when the log file cannot be opened.
    static void routeLibraryLog(const std::string& logPath);
    // The standard output, buffered; a failed write is remembered.
    static std::ostream& out();
    static int outFd();
    // Flushes out(); false when any write to it failed (a full disk, a
    // closed pipe).
    static bool flushOut();
    static bool outIsTerminal();
    static bool errIsTerminal();
    // Terminal width of the original standard output (80 when unknown).
    static int outColumns();
};

// Progress on stderr for steps that take seconds.  Shown only when stderr is
// a terminal, so logs and pipes stay clean.
class Progress {
public:
    explicit Progress(bool enabled);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    bool enabled() const { return enabled_; }
    // Starts a step: a spinner with the label until the next step or done().
    void step(const std::string& label);
    // Changes the detail shown after the label (e.g. "trying 120 ms").
    void detail(const std::string& text);
    // Ends the current step with a final word ("done", "failed").
    void finish(const std::string& word = "done");

private:
    void draw(bool final, const std::string& word);
    void spin();

    bool enabled_;
    std::mutex mutex_;
    std::string label_;
    std::string detail_;
    bool active_ = false;
    bool stop_ = false;
    int frame_ = 0;
    std::thread spinner_;
};

// Asks the user on stderr and waits for Enter on stdin.  Returns false when
// standard input ends without an answer.
bool waitForEnter(const std::string& message);

}  // namespace prismora::cli
