#pragma once
// A local file written at chosen offsets: the pieces of a partial answer land
// at their own places, and a second writer adds to what a first one left.
#include <cstdint>
#include <string>
#include <string_view>

namespace tarrow::platform::files {

class FileWriter {
public:
    enum class Open {
        keep,      // an existing file keeps its bytes
        truncate,  // an existing file is emptied
    };
    // Creates the file (0600) when it is missing; throws std::system_error.
    FileWriter(const std::string& path, Open how);
    // Closes; a failure to close is ignored.
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Every byte lands at offset onwards; throws std::system_error.
    void writeAt(std::int64_t offset, std::string_view bytes);

private:
    int fd_ = -1;
};

// The file holds exactly `bytes` afterwards; throws std::system_error.
void writeWhole(const std::string& path, std::string_view bytes);

}  // namespace tarrow::platform::files
