/*
 * Checks the option tables and their lookup helpers. Each table's codes must appear in a fixed
 * display order, be unique, and never equal the -1 or CODE_FIRST_ENTRY markers the combo box uses.
 * Outside the mode table, a code must carry one label in every table. findOption and optionCodeAt
 * must stay within the given count and tolerate null. Each TableSetting's byte, table and fallback
 * must agree, with the fallback present in its table.
 */
#include "ConfigImage.h"
#include "OptionTables.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

struct TableCase {
    const char *name;
    const OptionEntry *table;
    int count;
    // Compared entry by entry, so a reorder fails even when the same codes remain.
    std::vector<int32_t> codes; // display order
};

const TableCase kTables[] = {
    {"mode", modeTable, optionCount(modeTable), {0, 1}},
    {"interface", interfaceTable, optionCount(interfaceTable), {11, 12, 13, 14}},
    {"ltcSource", ltcSourceTable, optionCount(ltcSourceTable), {51, 52, 53, 54}},
    {"frameRatePgn", frameRatePgnTable, optionCount(frameRatePgnTable), {3}},
    {"frameRateHwt", frameRateHwtTable, optionCount(frameRateHwtTable), {0, 2, 1}},
    {"baudPgn", baudPgnTable, optionCount(baudPgnTable), {22, 23, 24, 25}},
    {"baudHwt", baudHwtTable, optionCount(baudHwtTable), {21, 22, 23, 24}},
    {"parityPgn", parityPgnTable, optionCount(parityPgnTable), {31, 33}},
    {"parityHwt", parityHwtTable, optionCount(parityHwtTable), {31, 32}},
    {"protocolPgn", protocolPgnTable, optionCount(protocolPgnTable),
     {41, 42, 43, 44, 45, 46, 47, 55}},
    {"protocolHwt", protocolHwtTable, optionCount(protocolHwtTable), {48, 49, 50, 55}},
};

std::string labelOf(const OptionEntry *table, int count, int32_t code)
{
    const int i = findOption(table, count, code);
    return i < 0 ? std::string("<none>") : std::string(table[i].label);
}

} // namespace

TEST(OptionTables, CodesInDisplayOrderAreUniqueAndNeverAMarker)
{
    for (const TableCase &t : kTables) {
        SCOPED_TRACE(t.name);
        ASSERT_EQ(t.count, int(t.codes.size()));
        std::set<int32_t> seen;
        for (int i = 0; i < t.count; ++i) {
            EXPECT_EQ(t.table[i].code, t.codes[size_t(i)]) << "entry " << i;
            // `insert` returns false in `.second` when the code was already seen in this table.
            EXPECT_TRUE(seen.insert(t.table[i].code).second) << "duplicate " << t.table[i].code;
            // -1 and CODE_FIRST_ENTRY mean "no code" and "first entry" to selectCode and
            // getCodeAt, so a table entry with either value could not be told apart.
            EXPECT_NE(t.table[i].code, -1);
            EXPECT_NE(t.table[i].code, CODE_FIRST_ENTRY);
            ASSERT_NE(t.table[i].label, nullptr);
        }
    }
}

// Outside the mode table all tables share one numbering: a code means the
// same label wherever it occurs.
TEST(OptionTables, SharedCodesShareTheirLabel)
{
    for (const TableCase &a : kTables) {
        // Every ordered pair is checked, a table with itself included, so each code is looked up
        // in every other table in both directions.
        for (const TableCase &b : kTables) {
            // The mode table is skipped because its codes 0 and 1 also occur as frame rates with
            // other labels, such as 1 "KX40 PGN" against "30 df / 29.97".
            if (a.table == modeTable || b.table == modeTable)
                continue;
            for (int i = 0; i < a.count; ++i) {
                const int j = findOption(b.table, b.count, a.table[i].code);
                if (j >= 0) {
                    EXPECT_STREQ(a.table[i].label, b.table[j].label)
                        << a.name << " / " << b.name << " code " << a.table[i].code;
                }
            }
        }
    }
}

TEST(OptionTables, LabelsWithQuotesAndOddCharacters)
{
    const int pgn = optionCount(protocolPgnTable);
    const int hwt = optionCount(protocolHwtTable);
    EXPECT_EQ(labelOf(protocolPgnTable, pgn, 46), "\"BFE\" protocol");
    EXPECT_EQ(labelOf(protocolPgnTable, pgn, 47), "\"Louth\" protocol");
    EXPECT_EQ(labelOf(protocolHwtTable, hwt, 48), "\"VCS\" time telegram");
    EXPECT_EQ(labelOf(protocolHwtTable, hwt, 49), "\"Meinberg\" standard");
    EXPECT_EQ(labelOf(protocolPgnTable, pgn, 55), "User defined (Option)");
    EXPECT_EQ(labelOf(interfaceTable, 4, 12), "RS232 (RTS/CTS)");
    EXPECT_EQ(labelOf(ltcSourceTable, 4, 54), "LTC time, LTC(MTD) date");
    EXPECT_EQ(labelOf(frameRateHwtTable, 3, 1), "30 df / 29.97");
    EXPECT_EQ(labelOf(modeTable, 2, 1), "KX40 PGN");
}

TEST(OptionTables, LookupsStayInsideTheTable)
{
    // Code 7 appears twice, so results show which match wins and whether the count limits the
    // search.
    const OptionEntry twice[] = {{7, "a"}, {9, "b"}, {7, "c"}};
    EXPECT_EQ(findOption(twice, 3, 7), 0); // the first match
    EXPECT_EQ(findOption(twice, 3, 9), 1);
    EXPECT_EQ(findOption(twice, 2, 8), -1);
    EXPECT_EQ(findOption(twice, 0, 7), -1);
    // A null table gives -1 even with a nonzero count.
    EXPECT_EQ(findOption(nullptr, 3, 7), -1);

    EXPECT_EQ(optionCodeAt(twice, 3, 0), 7);
    EXPECT_EQ(optionCodeAt(twice, 3, 2), 7);
    EXPECT_EQ(optionCodeAt(twice, 3, 3), -1);
    // Index 2 exists in the array but lies past the count of 2, so it is rejected.
    EXPECT_EQ(optionCodeAt(twice, 2, 2), -1);
    EXPECT_EQ(optionCodeAt(twice, 3, -1), -1);
    EXPECT_EQ(optionCodeAt(nullptr, 3, 0), -1);
}

// The code shown for a byte that matches no entry must itself be an entry,
// or the control would show nothing.
TEST(OptionTables, EverySettingsFallbackIsInItsTable)
{
    struct Case {
        const char *name;
        TableSetting setting;
        int byte;
        const OptionEntry *table;
        int32_t fallback;
    };
    // Both frame rate settings use byte 15, so PGN and HWT read one byte through different tables.
    const Case cases[] = {
        {"mode", kModeSetting, 4, modeTable, 1},
        {"interface", kInterfaceSetting, 5, interfaceTable, 11},
        {"ltcSource", kLtcSourceSetting, 11, ltcSourceTable, 52},
        {"PGN frame rate", kPgnSettings.frameRate, 15, frameRatePgnTable, 3},
        {"PGN baud rate", kPgnSettings.baudRate, 8, baudPgnTable, 23},
        {"PGN parity", kPgnSettings.parity, 9, parityPgnTable, 33},
        {"PGN protocol", kPgnSettings.protocol, 10, protocolPgnTable, 41},
        {"HWT frame rate", kHwtSettings.frameRate, 15, frameRateHwtTable, 2},
        {"HWT baud rate", kHwtSettings.baudRate, 12, baudHwtTable, 23},
        {"HWT parity", kHwtSettings.parity, 13, parityHwtTable, 32},
        {"HWT protocol", kHwtSettings.protocol, 14, protocolHwtTable, 49},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.setting.byte, c.byte);
        EXPECT_EQ(c.setting.table, c.table);
        EXPECT_EQ(c.setting.fallback, c.fallback);
        // A fallback missing from its table would make selectCode leave the control empty for an
        // unknown byte.
        EXPECT_GE(findOption(c.setting.table, c.setting.count, c.setting.fallback), 0);
    }
}
