/*
 * Converts between list positions and codes of an option table; a null table, or an out-of-range
 * index or missing code, gives -1.
 */
#include "OptionTables.h"

int32_t optionCodeAt(const OptionEntry *table, int count, int index)
{
    if (!table || index < 0 || index >= count)
        return -1;
    return table[index].code;
}

int findOption(const OptionEntry *table, int count, int32_t code)
{
    for (int i = 0; table && i < count; ++i) {
        if (table[i].code == code)
            return i;
    }
    return -1;
}
