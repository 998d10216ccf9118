/*
 * Builds a point-to-point exchange plan between the command's sender and receiver on the d600
 * topology. It then either prints the sender and receiver rows or writes both rows to a file and
 * reports a one-line summary.
 */
#include <fmt/format.h>

#include <iterator>
#include <span>
#include <string>

#include "ipu/base/io.hpp"
#include "ipu/exchange/topology.hpp"
#include "varnel/arms.hpp"
#include "varnel/report.hpp"

namespace varnel {

namespace {

// Each word as a blank and eight lower-case hexadecimal digits.
std::string format_plan_row(std::span<const std::uint32_t> words) {
    std::string text;
    // With words {1, 0xabc} the text is " 0x00000001 0x00000abc"; an empty span gives the empty
    // text, so the row shows only its label.
    for (const std::uint32_t word : words) fmt::format_to(std::back_inserter(text), " 0x{:08x}", word);
    return text;
}

}  // namespace

Outcome run_exchange_plan(ExchangePlan command, Context&) {
    const auto topology = ipu::exchange::Topology::d600();
    const auto plan = IPU_TRY(topology.point_to_point(command.sender, command.receiver, command.count));
    // The receiver row is shown whole, its patch-index word first.
    const std::string sender_line = fmt::format("sender {}:{}", command.sender, format_plan_row(plan.sender));
    const std::string receiver_line =
        fmt::format("receiver {}:{}", command.receiver, format_plan_row(plan.receiver));
    // Without an output path both rows go to the report. With one, they are written as two lines
    // that each end in a newline, and only the summary line is reported.
    if (!command.output) {
        report::line(sender_line);
        report::line(receiver_line);
        return {};
    }
    const std::string text = sender_line + "\n" + receiver_line + "\n";
    IPU_TRY(ipu::io::write_file(*command.output, text));
    report::line("sender={} receiver={} count={} output={}", command.sender, command.receiver, command.count,
                 report::path(*command.output));
    return {};
}

}  // namespace varnel
