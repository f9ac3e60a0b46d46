#pragma once

// What both converter libraries report for a handle nothing has configured
// yet: the chip's settings cannot be read back, so a fresh handle answers
// 9600 baud, 8N1, no flow control.

#include "d2xx.h"

inline FTDCB d2xxFreshDcb()
{
    FTDCB d{};
    d.DCBlength = sizeof(FTDCB);
    d.BaudRate = 9600;
    d.fBinary = 1;
    d.ByteSize = 8;
    d.Parity = FT_NOPARITY;
    d.StopBits = FT_ONESTOPBIT;
    d.XonLim = 2048;
    d.XoffLim = 512;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    return d;
}
