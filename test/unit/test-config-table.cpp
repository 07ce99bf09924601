/* Configuration-table lookup and the microsecond clock. */
#include "fake-firmware.h"

#include "util.h"
#include "clock.h"

// Checks two helpers against the fake firmware: the search for a configuration table by GUID, and
// the conversion of the hardware counter to microseconds. The table tests fill the array behind ST
// and look entries up again. The clock tests set the fake counter and its programmed frequency,
// call counter_time_usec, then look at counter_frequency, the global that keeps the frequency
// between calls, and at fw.stalls, which shows whether a calibration pause took place.
class ConfigTableTest : public FirmwareTest {};

// The two GUIDs differ in the last byte alone, so a comparison that stops early would mix them up.
static constexpr EFI_GUID guid_a = { 0x11111111, 0x2222, 0x3333, { 1, 2, 3, 4, 5, 6, 7, 8 } };
static constexpr EFI_GUID guid_b = { 0x11111111, 0x2222, 0x3333, { 1, 2, 3, 4, 5, 6, 7, 9 } };

TEST_F(ConfigTableTest, FirstMatchingEntryWins) {
        int t1, t2, t3;
        fw.add_config_table(guid_b, &t1);
        fw.add_config_table(guid_a, &t2);
        fw.add_config_table(guid_a, &t3);
        EXPECT_EQ(lookup_config_table(&guid_a), &t2);
        EXPECT_EQ(lookup_config_table(&guid_b), &t1);
        EXPECT_EQ(lookup_config_table(&RngProtocolGuid), nullptr);
}

TEST_F(ConfigTableTest, EmptyArrayFindsNothing) {
        ASSERT_EQ(ST->NumberOfTableEntries, 0u);
        EXPECT_EQ(lookup_config_table(&guid_a), nullptr);
}

TEST_F(ConfigTableTest, InstalledTablesAreFound) {
        int t;
        ASSERT_EQ(BS->InstallConfigurationTable(&guid_a, &t), EFI_SUCCESS);
        EXPECT_EQ(lookup_config_table(&guid_a), &t);
        // A null table removes the entry, so a lookup that remembered the earlier hit would fail
        // here.
        ASSERT_EQ(BS->InstallConfigurationTable(&guid_a, nullptr), EFI_SUCCESS);
        EXPECT_EQ(lookup_config_table(&guid_a), nullptr);
}

class ClockTest : public FirmwareTest {};

TEST_F(ClockTest, CountOfZeroGivesZeroAndLeavesFrequencyAlone) {
        fw.timer.counter = 0;
        // With the frequency unset too, going on past a zero count would calibrate and leave a
        // stall behind.
        fw.timer.frequency = 0;
        EXPECT_EQ(counter_time_usec(), 0u);
        EXPECT_EQ(counter_frequency, 0u);
        EXPECT_TRUE(fw.stalls.empty());
}

TEST_F(ClockTest, ProgrammedFrequencyConverts) {
        struct Row {
                uint64_t ticks, freq, usec;
        } rows[] = {
                { 62500000, 62500000, 1000000 },
                { 1, 1000000, 1 },
                { 24, 24000000, 1 },
                { 25, 24000000, 1 },
                { 24000000ULL * 3600, 24000000, 3600000000ULL },
                /* Far past the point where ticks × 10⁶ leaves 64 bits. */
                { UINT64_MAX, 24000000, (uint64_t) ((unsigned __int128) UINT64_MAX * 1000000 / 24000000) },
                { UINT64_MAX, 1000000000, (uint64_t) ((unsigned __int128) UINT64_MAX * 1000000 / 1000000000) },
        };
        for (const Row &r : rows) {
                // Drops the kept value, or later rows would be converted with the first row's
                // frequency.
                counter_frequency = 0;
                fw.timer.counter = r.ticks;
                fw.timer.frequency = r.freq;
                EXPECT_EQ(counter_time_usec(), r.usec) << r.ticks << " at " << r.freq;
        }
        EXPECT_TRUE(fw.stalls.empty());
}

TEST_F(ClockTest, UnsetFrequencyIsCalibratedOverOneMillisecond) {
        fw.timer.counter = 240000;
        fw.timer.frequency = 0;
        fw.timer.ticks_per_usec_num = 24;
        fw.timer.ticks_per_usec_den = 1000;
        // Over the 1000 µs pause the counter gains 1000 × 24 / 1000 = 24 ticks, hence 24000 Hz.
        // The count converted is the 240000 from before the pause, which makes 10 s.
        EXPECT_EQ(counter_time_usec(), 240000ULL * 1000000 / 24000);
        EXPECT_EQ(counter_frequency, 24000u);
        EXPECT_EQ(fw.stalls, (std::vector<uint64_t>{ 1000 }));

        /* Once known, the frequency is kept. */
        counter_time_usec();
        EXPECT_EQ(fw.stalls.size(), 1u);
}

TEST_F(ClockTest, CounterGoingBackwardsDuringCalibrationGivesZero) {
        fw.timer.frequency = 0;
        // Successive reads fall, so no two of them give a positive tick difference to derive a
        // frequency from.
        fw.timer.script = { 5000, 4000, 3000 };
        EXPECT_EQ(counter_time_usec(), 0u);
        EXPECT_EQ(counter_frequency, 0u);

        /* The next call calibrates again. */
        fw.timer.script = {};
        fw.timer.counter_reads = 0;
        fw.timer.counter = 1000;
        fw.timer.ticks_per_usec_num = 1;
        fw.timer.ticks_per_usec_den = 1;
        EXPECT_EQ(counter_time_usec(), 1000ULL * 1000000 / 1000000);
        EXPECT_EQ(counter_frequency, 1000000u);
        EXPECT_EQ(fw.stalls.size(), 2u);
}

TEST_F(ClockTest, CounterStandingStillDuringCalibrationGivesZero) {
        // A nonzero count, so the zero result comes from the failed calibration and not from the
        // shortcut for a zero count.
        fw.timer.counter = 777;
        fw.timer.frequency = 0;
        EXPECT_EQ(counter_time_usec(), 0u);
        EXPECT_EQ(counter_frequency, 0u);
}
