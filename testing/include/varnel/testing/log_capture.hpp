#pragma once
// Captures the process-wide logger's records for the length of a test.

#include <string>
#include <string_view>
#include <vector>

namespace varnel::testing {

class LogCapture {
public:
    // Installs a colourless text logger passing `filter` into this capture.
    explicit LogCapture(std::string_view filter = "trace");
    // Silences the logger again.
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Each record without its timestamp and line feed, e.g.
    // "INFO replaying device configuration register_writes=2".
    std::vector<std::string> lines() const;

private:
    std::vector<std::string> records_;
};

}  // namespace varnel::testing
