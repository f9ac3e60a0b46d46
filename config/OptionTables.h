#pragma once

// The option tables: for every multiple-choice setting of the configuration
// image, the codes the unit stores and the labels the user sees, in display
// order.  The image holds codes, never list positions.
//
// Apart from the mode codes 0 and 1 the codes form one numbering across all
// tables (0-3 frame rates, 11-14 interfaces, 21-25 baud rates, 31-33
// parities, 41-50 and 55 protocols, 51-54 LTC sources), so a code shared by
// a PGN and an HWT table means the same in both.  Codes are unique within a
// table; no table holds -1 or CODE_FIRST_ENTRY.

#include <cstdint>

struct OptionEntry {
    int32_t code;      // value stored in the image byte
    const char *label; // shown in the list
};

// Fallback marker for CComboBoxTab::selectCode: the code of the table's first entry.
inline constexpr int32_t CODE_FIRST_ENTRY = int32_t(0x80000001u);

// Code of entry `index`, or -1 when index is outside 0..count-1.
int32_t optionCodeAt(const OptionEntry *table, int count, int index);

// Index of the first entry holding `code`, or -1.
int findOption(const OptionEntry *table, int count, int32_t code);

template <int N>
constexpr int optionCount(const OptionEntry (&)[N])
{
    return N;
}

// Operating mode, image byte 4.
inline constexpr OptionEntry modeTable[] = {
    {0, "KX40 HWT"},
    {1, "KX40 PGN"},
};

// Serial interface, image byte 5.
inline constexpr OptionEntry interfaceTable[] = {
    {11, "RS232"},
    {12, "RS232 (RTS/CTS)"},
    {13, "RS422"},
    {14, "USB"},
};

// HWT: LTC time/date source, image byte 11.
inline constexpr OptionEntry ltcSourceTable[] = {
    {51, "LTC time, no date"},
    {52, "LTC time+date"},
    {53, "LTC(MTD) time+date"},
    {54, "LTC time, LTC(MTD) date"},
};

// Frame rate, image byte 15: PGN detects it itself.
inline constexpr OptionEntry frameRatePgnTable[] = {
    {3, "Auto"},
};

// Frame rate, image byte 15, HWT mode.  Display order is not code order.
inline constexpr OptionEntry frameRateHwtTable[] = {
    {0, "25"},
    {2, "30"},
    {1, "30 df / 29.97"},
};

// PGN: baud rate, image byte 8.
inline constexpr OptionEntry baudPgnTable[] = {
    {22, "4800"},
    {23, "9600"},
    {24, "19200"},
    {25, "38400"},
};

// HWT: baud rate, image byte 12.
inline constexpr OptionEntry baudHwtTable[] = {
    {21, "2400"},
    {22, "4800"},
    {23, "9600"},
    {24, "19200"},
};

// PGN: parity, image byte 9.
inline constexpr OptionEntry parityPgnTable[] = {
    {31, "None"},
    {33, "Odd"},
};

// HWT: parity, image byte 13.
inline constexpr OptionEntry parityHwtTable[] = {
    {31, "None"},
    {32, "Even"},
};

// PGN: time protocol, image byte 10.
inline constexpr OptionEntry protocolPgnTable[] = {
    {41, "Data transfer after request"},
    {42, "Automatic data transfer"},
    {43, "Sony recorder protocol"},
    {44, "ASCII protocol per second"},
    {45, "ASCII protocol each frame"},
    {46, "\"BFE\" protocol"},
    {47, "\"Louth\" protocol"},
    {55, "User defined (Option)"},
};

// HWT: time protocol, image byte 14.
inline constexpr OptionEntry protocolHwtTable[] = {
    {48, "\"VCS\" time telegram"},
    {49, "\"Meinberg\" standard"},
    {50, "DCF77 telegram"},
    {55, "User defined (Option)"},
};
