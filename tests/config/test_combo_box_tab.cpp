/*
 * Tests CComboBoxTab, a combo box filled from an OptionEntry table whose list positions are the
 * table's indexes and whose selection is read and set by code. The tests cover loading with or
 * without a selection and what a reload keeps: the old code if the new table has it, else code 0
 * if present, else the first entry. They also cover selectCode's order of the code, then the
 * fallback, then empty. The fixture counts `activated` signals, and TearDown fails any test in
 * which loading or selecting by code emitted one.
 */
#include "ComboBoxTab.h"

#include <QApplication>

#include <gtest/gtest.h>

namespace {

// Every test's control counts user-pick signals: loading and selecting by
// code must never look like a pick, or the editor would write EEPROM bytes
// nobody chose.
class ComboBoxTabTest : public ::testing::Test {
protected:
    CComboBoxTab combo;
    int picks = 0;

    // Runs before each test body. Reload cases connect their own controls to the same counter, so
    // TearDown checks them too.
    void SetUp() override
    {
        QObject::connect(&combo, &QComboBox::activated, [this](int) { ++picks; });
    }
    // Any test that drove the control only through setTable and selectCode must end with no picks.
    void TearDown() override { EXPECT_EQ(picks, 0); }

    QString shown() const { return combo.currentText(); }
};

} // namespace

TEST_F(ComboBoxTabTest, ListPositionsAreTableIndexes)
{
    combo.setTable(frameRateHwtTable, false);
    EXPECT_FALSE(combo.isEditable());
    // The exact class name shows the class has its own meta-object, not just QComboBox's.
    EXPECT_STREQ(combo.metaObject()->className(), "CComboBoxTab");
    ASSERT_EQ(combo.count(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(combo.itemText(i).toStdString(), frameRateHwtTable[i].label);
        EXPECT_EQ(combo.getCodeAt(i), frameRateHwtTable[i].code);
    }
    // Indexes past either end give -1 rather than reading outside the table.
    EXPECT_EQ(combo.getCodeAt(3), -1);
    EXPECT_EQ(combo.getCodeAt(-1), -1);

    // Reloading the same control with a longer table replaces the items rather than appending, so
    // the count is exactly 8.
    combo.setTable(protocolPgnTable, false);
    EXPECT_EQ(combo.count(), 8);
    EXPECT_EQ(combo.itemText(5), QString("\"BFE\" protocol"));
}

TEST_F(ComboBoxTabTest, ReloadKeepsTheSelectedCodeOrFallsToTheFirstEntry)
{
    struct Case {
        const char *name;
        const OptionEntry *from; // nullptr: the control never had a table
        int fromCount;
        int32_t selected; // -1: nothing selected before the reload
        const OptionEntry *to;
        int toCount;
        int32_t expectCode;
        const char *expectText;
    };
    // Code 0 is second here, so this table shows that code 0 is preferred over the first entry,
    // not merely found there.
    const OptionEntry zeroSecond[] = {{5, "five"}, {0, "zero"}};
    // Traced for "38400 is not an HWT rate": code 25 is absent from baudHwtTable, which has no
    // code 0, so the first entry, 21 "2400", is selected.
    const Case cases[] = {
        {"38400 is not an HWT rate", baudPgnTable, 4, 25, baudHwtTable, 4, 21, "2400"},
        {"9600 is in both", baudPgnTable, 4, 23, baudHwtTable, 4, 23, "9600"},
        {"None is in both", parityHwtTable, 2, 31, parityPgnTable, 2, 31, "None"},
        {"Even is not PGN", parityHwtTable, 2, 32, parityPgnTable, 2, 31, "None"},
        {"User defined in both", protocolPgnTable, 8, 55, protocolHwtTable, 4, 55,
         "User defined (Option)"},
        {"df is not PGN", frameRateHwtTable, 3, 1, frameRatePgnTable, 1, 3, "Auto"},
        {"Auto is not HWT", frameRatePgnTable, 1, 3, frameRateHwtTable, 3, 0, "25"},
        {"nothing selected", baudPgnTable, 4, -1, baudHwtTable, 4, 21, "2400"},
        {"first table, code 0 there", nullptr, 0, -1, frameRateHwtTable, 3, 0, "25"},
        {"first table, code 0 second", nullptr, 0, -1, zeroSecond, 2, 0, "zero"},
        {"first table, no code 0", nullptr, 0, -1, baudPgnTable, 4, 22, "4800"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CComboBoxTab control;
        QObject::connect(&control, &QComboBox::activated, [this](int) { ++picks; });
        // A control loaded unselected and then set by selectCode(code, -1) holds exactly that
        // code, or nothing when the code is -1.
        if (c.from) {
            control.setTable(c.from, c.fromCount, true);
            control.selectCode(c.selected, -1);
            ASSERT_EQ(control.getSelectedCode(), c.selected);
        }
        control.setTable(c.to, c.toCount, false);
        EXPECT_EQ(control.getSelectedCode(), c.expectCode);
        EXPECT_EQ(control.currentText().toStdString(), c.expectText);
    }
}

TEST_F(ComboBoxTabTest, LoadingUnselectedShowsNothing)
{
    // Passing true leaves currentIndex at -1, so no code reads back.
    combo.setTable(modeTable, true);
    EXPECT_EQ(combo.currentIndex(), -1);
    EXPECT_EQ(combo.getSelectedCode(), -1);

    combo.selectCode(1, -1);
    ASSERT_EQ(combo.getSelectedCode(), 1);
    // A reload with true clears even a code the table contains, and the text goes empty.
    combo.setTable(modeTable, true);
    EXPECT_EQ(combo.getSelectedCode(), -1);
    EXPECT_EQ(shown(), QString());
}

TEST_F(ComboBoxTabTest, SelectCodeFallsBackThenClears)
{
    struct Case {
        const OptionEntry *table;
        int count;
        int32_t code;
        int32_t fallback;
        int expectIndex;
    };
    // Traced for the first case: 0xFF is not in baudPgnTable (22, 23, 24, 25), so fallback 23 is
    // used, at index 1. CODE_FIRST_ENTRY as fallback means index 0.
    const Case cases[] = {
        {baudPgnTable, 4, 0xFF, 23, 1},               // "9600"
        {baudPgnTable, 4, 0xFF, CODE_FIRST_ENTRY, 0}, // "4800"
        {baudPgnTable, 4, 25, 23, 3},                 // the code wins over the fallback
        {baudPgnTable, 4, 0xFF, 0xFE, -1},            // neither: empty
        {baudPgnTable, 4, -1, -1, -1},                // the way to empty a control
        {frameRateHwtTable, 3, 1, 2, 2},              // "30 df / 29.97", third item
        {frameRateHwtTable, 3, 0xFF, 2, 1},           // "30"
        {frameRatePgnTable, 1, 0xFF, CODE_FIRST_ENTRY, 0},
        {frameRatePgnTable, 1, -1, -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << ", fallback " << c.fallback);
        // Passing false always leaves an entry selected, so each expected -1 proves that
        // selectCode actually cleared it.
        combo.setTable(c.table, c.count, false); // something selected beforehand
        combo.selectCode(c.code, c.fallback);
        EXPECT_EQ(combo.currentIndex(), c.expectIndex);
        // optionCodeAt returns -1 for index -1, which matches getSelectedCode on an empty control.
        EXPECT_EQ(combo.getSelectedCode(), optionCodeAt(c.table, c.count, c.expectIndex));
    }
}

int main(int argc, char **argv)
{
    // Widgets need a QApplication, and the fixture's control is built per test after this point.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
