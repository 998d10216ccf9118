/*
 * Declares the nineteen subcommand arms, one function per command type, each taking its parsed
 * command struct and the shared Context and giving an Outcome: a Result that holds nothing on
 * success or an ipu::Error. Every arm has the same shape, so the entry can hand each parsed
 * command to its arm in one uniform way.
 */
#pragma once
// One arm per subcommand: it runs the command and returns success or an
// error; it never prints its own error or ends the process.

#include <string_view>

#include "ipu/base/error.hpp"
#include "varnel/command.hpp"
#include "varnel/context.hpp"

namespace varnel {

using Outcome = ipu::Result<void, ipu::Error>;

// Each arm takes its command by value, so it owns the parsed fields for its whole run; whatever
// the arm needs from outside the process it reaches through the Context.
Outcome run_kernel_compile(KernelCompile command, Context& context);
Outcome run_object_inspect(ObjectInspect command, Context& context);
Outcome run_object_link(ObjectLink command, Context& context);
Outcome run_exchange_plan(ExchangePlan command, Context& context);
Outcome run_encoder_plan(EncoderPlan command, Context& context);
Outcome run_encoder_reference(EncoderReference command, Context& context);
Outcome run_package_inspect(PackageInspect command, Context& context);
Outcome run_profile_inspect(ProfileInspect command, Context& context);
Outcome run_profile_render(ProfileRender command, Context& context);
Outcome run_profile_query(ProfileQuery command, Context& context);
Outcome run_memory_inspect(MemoryInspect command, Context& context);
Outcome run_package_extract_tile(PackageExtractTile command, Context& context);
Outcome run_package_import_ipuimg(PackageImportIpuimg command, Context& context);
Outcome run_package_elf_directory(PackageElfDirectory command, Context& context);
Outcome run_device_probe(DeviceProbe command, Context& context);
// These four arms take a PACKAGE argument. varnel-sim reads that package before the arm runs, so
// the simulated device already knows the application and its initial mark when the arm loads it.
Outcome run_load(Load command, Context& context);
Outcome run_run_diagnostic(RunDiagnostic command, Context& context);
Outcome run_run_output(RunOutput command, Context& context);
Outcome run_host_run(HostRun command, Context& context);

}  // namespace varnel
