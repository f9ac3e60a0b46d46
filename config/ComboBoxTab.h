#pragma once

#include "OptionTables.h"

#include <QComboBox>

// A drop-down list (no edit field, no sorting) that shows one option table
// and converts between list positions and option codes.  List position i is
// always table entry i.
//
// Nothing here is a user pick: programmatic selections never emit
// QComboBox::activated, which is the only signal that may lead to a write.
class CComboBoxTab : public QComboBox {
    Q_OBJECT

public:
    explicit CComboBoxTab(QWidget *parent = nullptr);

    // Loads a table (not owned; tables are static).  With leaveUnselected
    // false the code selected before stays selected when the new table has
    // it, else the first entry is selected; with true nothing is selected.
    void setTable(const OptionEntry *table, int count, bool leaveUnselected);
    template <int N>
    void setTable(const OptionEntry (&entries)[N], bool leaveUnselected)
    {
        setTable(entries, N, leaveUnselected);
    }

    // Selects the entry holding `code`, else the one holding `fallback`
    // (CODE_FIRST_ENTRY: the first entry), else nothing.  (-1, -1) empties
    // the control.
    void selectCode(int32_t code, int32_t fallback);

    // Code of the selected entry; -1 when nothing is selected.
    int32_t getSelectedCode() const;
    // Code of entry `index`; -1 outside the table.
    int32_t getCodeAt(int index) const;

    const OptionEntry *table() const { return m_table; }
    int tableCount() const { return m_count; }

private:
    const OptionEntry *m_table = nullptr;
    int m_count = 0;
};
