// Files that are either written whole or not at all.  The content goes to a
// temporary file in the target's folder, which is flushed to the disk and
// then renamed over the target; an earlier file of that name stays as it
// was until then.  Any failure (a full disk, a folder that went away) is a
// CliError (kExitOutput), and the temporary file is removed.
#pragma once

#include <string>

namespace prismora::cli {

class AtomicFile {
public:
    // Creates the temporary file ".<name>.XXXXXX" beside `path`.
    explicit AtomicFile(std::string path);
    // Removes the temporary file unless commit() succeeded.
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    const std::string& path() const { return path_; }
    // For writers that open the file by name themselves (the plot library).
    const std::string& temporaryPath() const { return temp_; }

    void write(const std::string& bytes);
    // Syncs the temporary file (as it is on the disk, whoever wrote it) and
    // renames it to the target.
    void commit();

private:
    [[noreturn]] void fail(int error);

    std::string path_;
    std::string temp_;
    int fd_ = -1;
    bool committed_ = false;
};

// Writes `contents` to `path` through an AtomicFile.
void writeFileAtomically(const std::string& path, const std::string& contents);

}  // namespace prismora::cli
