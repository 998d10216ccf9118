/*
 * Captures log output for tests. Constructing a LogCapture installs a logging configuration with
 * plain text, no colour, the given filter and a sink that appends each record to records_. The
 * destructor installs a configuration with an empty filter. lines() returns the records with their
 * first space-separated field and trailing newlines removed. The sink holds this object's pointer,
 * so the object must live until its destructor has replaced the configuration.
 */
#include "varnel/testing/log_capture.hpp"

#include <algorithm>
#include <stdexcept>

#include "ipu/base/log.hpp"

namespace varnel::testing {

LogCapture::LogCapture(std::string_view filter) {
    auto parsed = ipu::log::Filter::parse(filter);
    if (!parsed) throw std::invalid_argument("bad log filter");
    ipu::log::Config config;
    config.format = ipu::log::Format::Text;
    config.color = false;
    config.filter = std::move(*parsed);
    config.sink = [this](std::string_view record) { records_.emplace_back(record); };
    ipu::log::install(std::move(config));
}

LogCapture::~LogCapture() {
    ipu::log::Config silent;
    silent.filter = *ipu::log::Filter::parse("");
    silent.color = false;
    ipu::log::install(std::move(silent));
}

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> lines;
    for (const auto& record : records_) {
        std::string_view text = record;
        text.remove_prefix(std::min(text.find(' '), text.size()));  // the timestamp
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        lines.emplace_back(text);
    }
    return lines;
}

}  // namespace varnel::testing
