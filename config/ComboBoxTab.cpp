#include "ComboBoxTab.h"

CComboBoxTab::CComboBoxTab(QWidget *parent) : QComboBox(parent)
{
    // Positions are table indexes: no edit field that could add items, and
    // no sorting that could move them.
    setEditable(false);
    setInsertPolicy(QComboBox::NoInsert);
}

void CComboBoxTab::setTable(const OptionEntry *table, int count, bool leaveUnselected)
{
    const int32_t keep = m_table ? getSelectedCode() : 0;
    clear();
    m_table = table;
    m_count = table ? count : 0;
    for (int i = 0; i < m_count; ++i)
        addItem(QString::fromLatin1(m_table[i].label));
    if (leaveUnselected)
        setCurrentIndex(-1); // the first addItem selected row 0
    else
        selectCode(keep, CODE_FIRST_ENTRY);
}

void CComboBoxTab::selectCode(int32_t code, int32_t fallback)
{
    if (fallback == CODE_FIRST_ENTRY)
        fallback = optionCodeAt(m_table, m_count, 0);
    int index = findOption(m_table, m_count, code);
    if (index < 0)
        index = findOption(m_table, m_count, fallback);
    setCurrentIndex(index);
}

int32_t CComboBoxTab::getSelectedCode() const
{
    return optionCodeAt(m_table, m_count, currentIndex());
}

int32_t CComboBoxTab::getCodeAt(int index) const
{
    return optionCodeAt(m_table, m_count, index);
}
