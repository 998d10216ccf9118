// The tile debug interface: instructions, the stop protocol and the reads
// built on it, against the simulated tile.

#include <gtest/gtest.h>

#include "ipu/driver/device.hpp"
#include "ipu/driver/tile_debug.hpp"
#include "sim_fixture.hpp"

namespace {

using namespace ipu::driver;
using driver_test::outcome;
using varnel::testing::SimEvent;
using varnel::testing::SimTile;

// SetUp fills the optional with a device opened on the fixture's simulator, and every test reaches
// it through ->. Tile t's debug window starts at 0x30000 + 64 * t with four bytes per register.
// For tile 1 the traces show 0x30040 as context state, 0x30044 as run-break, 0x30058 as resume and
// 0x30060 as status.
class TileDebugTest : public driver_test::SimDeviceTest {
protected:
    void SetUp() override { device.emplace(open_device()); }

    // Tile 1's window starts at 0x30040.
    SimTile& tile1() { return sim.tile(1); }
    // Used with 0x30044 and 0x30058 to tell whether a call made a stop request or a resume on tile
    // 1.
    std::size_t writes_to(std::uint32_t offset) const {
        return std::count_if(sim.events().begin(), sim.events().end(), [offset](const SimEvent& event) {
            return event.kind == SimEvent::Kind::Write && event.offset == offset;
        });
    }

    std::optional<Device> device;
};

// Context 0 is running (state 1). Its run-break is read and kept, bit 0x1 is set to request the
// stop, and the state is polled until it reads 2. Then come three instructions, each written as
// 0x30064, context, instruction and followed by a status read. The result comes from debug data,
// the saved run-break (0) is written back, and bit 0x1 is written to resume.
TEST_F(TileDebugTest, TileWordReadStopsReadsAndResumesInExactOrder) {
    tile1().state[0] = 1;
    tile1().memory.set_word(0x4c010, 0xcafef00d);
    auto word = device->read_tile_word(1, 0x4c010);
    ASSERT_EQ(outcome(word), "ok");
    EXPECT_EQ(*word, 0xcafef00du);
    EXPECT_EQ(sim.trace(), (std::vector<std::string>{
                               "read 0x30044 = 0x0",         // run-break, kept
                               "read 0x30040 = 0x1",         // running
                               "write 0x30044 0x1",          // stop request
                               "read 0x30040 = 0x2",         // stopped
                               "write 0x3005c 0x4c010",      // the address, through debug data
                               "write 0x30064 0x6",          // execute ...
                               "write 0x30050 0x0",          // ... on context 0 ...
                               "write 0x3004c 0x41010070",   // ... this instruction
                               "read 0x30060 = 0x0",
                               "write 0x30064 0x6",
                               "write 0x30050 0x0",
                               "write 0x3004c 0x1f01000",
                               "read 0x30060 = 0x0",
                               "write 0x30064 0x6",
                               "write 0x30050 0x0",
                               "write 0x3004c 0x43008070",
                               "read 0x30060 = 0x0",
                               "read 0x3005c = 0xcafef00d",
                               "write 0x30044 0x0",          // run-break back
                               "write 0x30058 0x1",          // resume
                           }));
    // Back in its old state, with no instruction run while it was running.
    EXPECT_EQ(tile1().state[0], 1);
    EXPECT_EQ(tile1().executed_while_running, 0u);
}

TEST_F(TileDebugTest, AlreadyStoppedContextsAreNeverWritten) {
    // States 2 and 3 both count as stopped already. The read goes ahead with no stop request and
    // no resume, and the state is left as found.
    for (std::uint8_t state : {2, 3}) {
        SCOPED_TRACE(int(state));
        tile1().state[4] = state;
        tile1().program_counter[4] = 0x4c120;
        sim.clear_events();
        auto pc = device->read_tile_program_counter(1, 4);
        ASSERT_EQ(outcome(pc), "ok");
        EXPECT_EQ(*pc, 0x4c120u);
        EXPECT_EQ(writes_to(0x30044), 0u);
        EXPECT_EQ(writes_to(0x30058), 0u);
        EXPECT_EQ(tile1().state[4], state);
    }
}

TEST_F(TileDebugTest, InactiveWorkerIsQuiescentOnlyWhenDeclaredSo) {
    tile1().memory.set_word(0x50000, 77);
    // Reading from a declared inactive worker (context 2, state 0) skips the stop protocol
    // entirely.
    auto quiescent = device->read_tile_word_from_inactive_context(1, 2, 0x50000);
    ASSERT_EQ(outcome(quiescent), "ok");
    EXPECT_EQ(*quiescent, 77u);
    EXPECT_EQ(writes_to(0x30044) + writes_to(0x30058), 0u);
    EXPECT_EQ(tile1().state[2], 0);

    sim.clear_events();
    // The general read with false runs the full protocol on the same context: two run-break writes
    // and one resume.
    ASSERT_EQ(outcome(device->read_tile_word_from_context(1, 2, 0x50000, false)), "ok");
    EXPECT_EQ(writes_to(0x30044), 2u);  // stop request, then the old value back
    EXPECT_EQ(writes_to(0x30058), 1u);
    EXPECT_EQ(tile1().state[2], 0);  // resumed into what it was: inactive

    // Context 0 is refused for the inactive read.
    EXPECT_EQ(outcome(device->read_tile_word_from_inactive_context(1, 0, 0x50000)),
              "invalid device data: inactive SRAM diagnostic requires a worker context");
}

// Run-break already holds 0x8, context 3's bit (the bit resumed in the next test), beside 0x40.
// Since the request is already pending, the driver writes neither run-break nor resume. The
// register stays 0x48 and the context stays stopped.
TEST_F(TileDebugTest, PendingStopRequestIsLeftToItsOwner) {
    tile1().state[3] = 1;
    tile1().run_break = 0x8 | 0x40;
    // The context has not acted on the pending request yet.
    tile1().stop_after_reads = 2;
    ASSERT_EQ(outcome(device->read_tile_context_status(1, 3)), "ok");
    EXPECT_EQ(tile1().run_break, 0x48u);
    EXPECT_EQ(writes_to(0x30058), 0u);
    EXPECT_EQ(tile1().state[3], 2);  // still stopped for whoever asked first
}

// 0x40 belongs to another context. Restore writes back exactly what was read, and resume writes
// only bit 3 (1 << 3 = 0x8), so other contexts are not resumed.
TEST_F(TileDebugTest, ResumeWritesExactlyTheContextBit) {
    tile1().state[3] = 1;
    tile1().run_break = 0x40;
    ASSERT_EQ(outcome(device->read_tile_m_register(1, 3, 2)), "ok");
    const auto trace = sim.trace();
    std::vector<std::string> tail(trace.end() - 2, trace.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"write 0x30044 0x40", "write 0x30058 0x8"}));
    EXPECT_EQ(tile1().state[3], 1);
}

// The context never stops. After the timeout the request bit 0x1 is still set and no instruction
// was executed. The 3 us are the run-break read, the state read and the stop write.
TEST_F(TileDebugTest, StopTimeoutLeavesTheRequestInPlace) {
    tile1().state[0] = 1;
    tile1().stop_after_reads = std::nullopt;
    const auto before = sim.elapsed();
    EXPECT_EQ(outcome(device->read_tile_word(1, 0x4c000)), "device timeout: stopping tile context");
    EXPECT_EQ(tile1().run_break, 0x1u);
    EXPECT_TRUE(tile1().executed.empty());
    // The limit counts from the stop request; three accesses of 1 us come
    // first, and the last poll read ends at the limit.
    EXPECT_EQ(sim.elapsed() - before, std::chrono::milliseconds(100) + std::chrono::microseconds(3));
    // The debug polls spin.
    EXPECT_TRUE(sim.trace({SimEvent::Kind::Sleep}).empty());
}

TEST_F(TileDebugTest, SlowStopIsWaitedFor) {
    tile1().state[0] = 1;
    // The first polls still read running; the driver keeps polling until the stop shows, and only
    // then reads.
    tile1().stop_after_reads = 3;
    tile1().program_counter[0] = 0x4d000;
    auto pc = device->read_tile_program_counter(1, 0);
    ASSERT_EQ(outcome(pc), "ok");
    EXPECT_EQ(*pc, 0x4d000u);
    EXPECT_EQ(tile1().executed_while_running, 0u);
}

// An inactive context is not stopped yet: the poll waits for 2 or 3, not
// merely for "not running".
TEST_F(TileDebugTest, SlowStopOfAnInactiveContextIsWaitedFor) {
    // Context 4 is left at state 0 (inactive); it must still come back to 0 after the resume.
    tile1().stop_after_reads = 3;
    tile1().program_counter[4] = 0x4d100;
    auto pc = device->read_tile_program_counter(1, 4);
    ASSERT_EQ(outcome(pc), "ok");
    EXPECT_EQ(*pc, 0x4d100u);
    // Run-break, state, four polls until the stop holds, two statuses, the
    // debug data.
    EXPECT_EQ(sim.trace({SimEvent::Kind::Read}).size(), 9u);
    EXPECT_EQ(tile1().executed_while_running, 0u);
    EXPECT_EQ(tile1().state[4], 0);
}

TEST_F(TileDebugTest, InstructionStatusHandling) {
    tile1().state[0] = 2;

    // Busy with an error code keeps the poll going; the code counts once
    // busy clears.
    // The error shows the whole status word, flags beside the code included.
    tile1().busy_reads = 3;
    tile1().error_code = 5;
    tile1().status_flags = 0x130;
    EXPECT_EQ(outcome(device->execute_tile_instruction(1, 0, 0x41000000)),
              "invalid device data: TDI instruction failed with status 0x135");
    EXPECT_EQ(sim.trace({SimEvent::Kind::Read}),
              (std::vector<std::string>{"read 0x30060 = 0x13d", "read 0x30060 = 0x13d", "read 0x30060 = 0x13d",
                                        "read 0x30060 = 0x135"}));

    // The limit counts from the instruction write; the last status read
    // ends at the limit.
    tile1().error_code = 0;
    tile1().busy_reads = std::nullopt;
    sim.clear_events();
    const auto before = sim.elapsed();
    EXPECT_EQ(outcome(device->execute_tile_instruction(1, 0, 0x41000000)), "device timeout: TDI instruction");
    // The 3 us are the three writes that issue the instruction: 0x30064, the context and the
    // instruction word.
    EXPECT_EQ(sim.elapsed() - before, std::chrono::milliseconds(100) + std::chrono::microseconds(3));
    EXPECT_TRUE(sim.trace({SimEvent::Kind::Sleep}).empty());
}

TEST_F(TileDebugTest, ErrorInsideTheOperationStillRestores) {
    tile1().state[5] = 1;
    // Error code 3 makes an instruction fail partway. Run-break is still written back to 0 and
    // resume gets bit 0x20 (1 << 5), returning context 5 to state 1.
    tile1().error_code = 3;
    EXPECT_EQ(outcome(device->read_tile_program_counter(1, 5)),
              "invalid device data: TDI instruction failed with status 0x3");
    const auto trace = sim.trace();
    std::vector<std::string> tail(trace.end() - 2, trace.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"write 0x30044 0x0", "write 0x30058 0x20"}));
    EXPECT_EQ(tile1().state[5], 1);
}

TEST_F(TileDebugTest, ReadsReturnWhatTheContextHolds) {
    SimTile& tile = sim.tile(700);
    // States for contexts 0 to 6 of tile 700. Contexts 2 and 6 are already stopped (3 and 2), so
    // these reads need no stop.
    tile.state = {1, 1, 3, 0, 0, 0, 2};
    tile.status[2] = 0x000000f0;
    tile.status[6] = 0x000000b3;
    tile.m[6][15] = 0x1234;
    tile.memory.set_word(0xe7ffc, 0xdeadbeef);

    auto status = device->read_tile_worker_status(700, 2);
    ASSERT_EQ(outcome(status), "ok");
    // Bits 4 to 7 of 0xf0 hold 15, the InstructionBreak value.
    EXPECT_EQ(TileException::from_status(*status), TileException::InstructionBreak);
    EXPECT_EQ(device->read_tile_context_status(700, 6).value(), 0xb3u);
    EXPECT_EQ(device->read_tile_m_register(700, 6, 15).value(), 0x1234u);
    // 0xe7ffc is the last accepted word, since 0xe8000 is refused. A word never set, such as
    // 0x4c000, reads 0.
    EXPECT_EQ(device->read_tile_word(700, 0xe7ffc).value(), 0xdeadbeefu);
    EXPECT_EQ(device->read_tile_word(700, 0x4c000).value(), 0u);
    EXPECT_EQ(device->tile_context_state(700, 6).value(), 2u);
    EXPECT_EQ(device->tile_context_state(700, 2).value(), 3u);
    EXPECT_EQ(tile.executed_while_running, 0u);
}

TEST_F(TileDebugTest, ContextStateIsTwoBitsPerContext) {
    sim.tile(9).state[6] = 3;
    sim.tile(9).state[5] = 1;
    // Two bits per context: context 6's value 3 sits at bits 12 to 13 (0x3000) and context 5's
    // value 1 at bits 10 to 11 (0x400), giving 0x3400.
    EXPECT_EQ(sim.register_value(0x30000 + 64 * 9), 0x3400u);
    EXPECT_EQ(device->tile_context_state(9, 6).value(), 3u);
    EXPECT_EQ(device->tile_context_state(9, 5).value(), 1u);
    EXPECT_EQ(device->tile_context_state(9, 0).value(), 0u);
    EXPECT_EQ(outcome(device->tile_context_state(9, 16)), "invalid device data: tile context out of range");
}

TEST_F(TileDebugTest, ArgumentsRefusedBeforeAnythingIsTouched) {
    // Every call runs while the vector is built, so the empty event log afterwards covers all of
    // them. Addresses must be word-aligned within 0x4c000 to 0xe7ffc. Worker status refuses
    // context 0, contexts stop at 6 and M indices at 15.
    const std::vector<std::pair<DriverResult<std::uint32_t>, std::string>> cases{
        {device->read_tile_word(1, 0x4bffc), "invalid device data: invalid tile memory address 0x4bffc"},
        {device->read_tile_word(1, 0xe8000), "invalid device data: invalid tile memory address 0xe8000"},
        {device->read_tile_word(1, 0x4c002), "invalid device data: invalid tile memory address 0x4c002"},
        {device->read_tile_context_status(1, 7), "invalid device data: tile context out of range"},
        {device->read_tile_worker_status(1, 0), "invalid device data: worker status requires a worker context"},
        {device->read_tile_worker_status(1, 7), "invalid device data: tile context out of range"},
        {device->read_tile_m_register(1, 0, 16), "invalid device data: M register index out of range"},
    };
    for (const auto& [result, text] : cases) EXPECT_EQ(outcome(result), text);
    EXPECT_TRUE(sim.events().empty());
}

// The device side and the host see the same registers.
TEST_F(TileDebugTest, DeviceSideAndHostShareTheWindowRegisters) {
    // Tile 3's window is at 0x300c0.
    const std::uint32_t window = 0x30000 + 64 * 3;
    for (std::uint32_t reg = 0; reg < 16; ++reg) {
        SCOPED_TRACE(reg);
        // Each register gets a different value whose low nibble is 0x5, so busy bit 0x8 is clear.
        const std::uint32_t value = ((0x9e3779b9u * (reg + 1)) & ~0xfu) | 0x5;  // busy clear when a status
        sim.set_register(window + 4 * reg, value);
        EXPECT_EQ(sim.register_value(window + 4 * reg), value);
        EXPECT_EQ(device->read_tile_debug(3, reg).value(), value);
    }
    // These are the registers written here; each written value lands in the window and reads back
    // the same.
    for (const std::uint32_t reg : {1u, 3u, 4u, 5u, 7u, 9u}) {
        SCOPED_TRACE(reg);
        ASSERT_EQ(outcome(device->write_tile_debug(3, reg, 0x11 * reg)), "ok");
        EXPECT_EQ(sim.register_value(window + 4 * reg), 0x11 * reg);
        EXPECT_EQ(device->read_tile_debug(3, reg).value(), 0x11 * reg);
    }
}

TEST_F(TileDebugTest, WindowsEndWithTheConfigurationSpace) {
    sim.set_register(0x7fffc, 0x55);  // register 15 of tile 5119
    // 0x30000 + 64 * 5119 + 4 * 15 = 0x7fffc, the last word before 0x80000.
    EXPECT_EQ(device->read_tile_debug(5119, 15).value(), 0x55u);
    EXPECT_EQ(outcome(device->read_tile_debug(5120, 0)), "invalid device data: configuration offset 0x80000");
    EXPECT_EQ(outcome(device->set_break_on_sync(5120, true)), "invalid device data: configuration offset 0x80014");
    // Tile 6000's window starts at 0x8dc00, and the first access of a word read is its run-break
    // register at +4, so that is the offset refused.
    EXPECT_EQ(outcome(device->read_tile_word(6000, 0x4c000)), "invalid device data: configuration offset 0x8dc04");
    // A register number that would wrap round a 32-bit offset is refused too.
    EXPECT_EQ(outcome(device->read_tile_debug(0, 0x40000000)),
              "invalid device data: configuration offset 0x100030000");
}

TEST_F(TileDebugTest, BreakOnSyncChangesOnlyItsBit) {
    tile1().control = 0x101;
    // A read-modify-write of register 5 that sets or clears only 0x20: 0x101 becomes 0x121 and
    // then 0x101 again.
    ASSERT_EQ(outcome(device->set_break_on_sync(1, true)), "ok");
    EXPECT_EQ(tile1().control, 0x121u);
    ASSERT_EQ(outcome(device->set_break_on_sync(1, false)), "ok");
    EXPECT_EQ(tile1().control, 0x101u);
    EXPECT_EQ(sim.register_traffic(), (std::vector<std::string>{"read 0x30054 = 0x101", "write 0x30054 0x121",
                                                                "read 0x30054 = 0x121", "write 0x30054 0x101"}));
}

TEST(TileInstruction, PutDebugDataM) {
    // Only bits 20 to 23 change, holding the index (0x43008070 + (n << 20)), so 16 does not fit
    // and gets nullopt. The value for 0 is the third instruction in the word-read trace.
    EXPECT_EQ(tdi_instruction::put_debug_data_m(0), 0x43008070u);
    EXPECT_EQ(tdi_instruction::put_debug_data_m(1), 0x43108070u);
    EXPECT_EQ(tdi_instruction::put_debug_data_m(15), 0x43f08070u);
    EXPECT_EQ(tdi_instruction::put_debug_data_m(16), std::nullopt);
}

TEST(TileExceptionNames, EveryFieldValueHasOneKind) {
    const std::vector<std::pair<std::string_view, std::string_view>> names{
        {"None", "TEXCPT_NONE"},
        {"RetirementBreak", "TEXCPT_RBRK"},
        {"PatchedBreak0", "TEXCPT_PBRK0"},
        {"PatchedBreak1", "TEXCPT_PBRK1"},
        {"BreakOnSync", "TEXCPT_BOS"},
        {"FloatingPoint", "TEXCPT_FP"},
        {"MemoryConflict", "TEXCPT_CONFLICT"},
        {"InvalidExchangeConfiguration", "TEXCPT_EXCONF"},
        {"InvalidMemoryAddress", "TEXCPT_INVALID_ADDR"},
        {"InvalidOperand", "TEXCPT_INVALID_OP"},
        {"InvalidProgramCounter", "TEXCPT_INVALID_PC"},
        {"DataBreak", "TEXCPT_DBRK"},
        {"InvalidInstruction", "TEXCPT_INVALID_INSTR"},
        {"ExchangeError", "TEXCPT_EXERR"},
        {"MemoryError", "TEXCPT_MEMERR"},
        {"InstructionBreak", "TEXCPT_IBRK"},
    };
    for (std::uint32_t value = 0; value < 16; ++value) {
        // The OR sets every bit outside 4 to 7, so the kind comes from that field alone. 0xf0
        // gives 15 and 0x0f gives 0.
        const auto exception = TileException::from_status(value << 4 | 0xffffff0f);
        EXPECT_EQ(exception.kind(), value);
        EXPECT_EQ(exception.debug_name(), names[value].first);
        EXPECT_EQ(exception.architecture_name(), names[value].second);
    }
    EXPECT_EQ(TileException::from_status(0x000000F0), TileException::InstructionBreak);
    EXPECT_EQ(TileException::from_status(0x0000000F), TileException::None);
}

}  // namespace
