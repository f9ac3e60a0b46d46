// The real-converter backend's own logic on a fake bus and a virtual clock.

#include "fake_usb.h"
#include "ftdi_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

using kx40::ftdi::Backend;
using namespace kx40::ftdi;

namespace {

// Every open here asks for a unit by serial number; createFile refuses the same name when
// FT_OPEN_BY_SERIAL_NUMBER is missing, as the open-failure cases show.
constexpr DWORD kOpenFlags = FT_FILE_ATTRIBUTE_NORMAL | FT_OPEN_BY_SERIAL_NUMBER;
// The listed ID packs the USB vendor into the high 16 bits and the product into the low 16. The
// fake's default 0x0403 and 0x8B2D give 0x04038B2D, and product 0x6001 gives 0x04036001 below.
constexpr DWORD kKx40Id = 0x04038B2D;

// Each case gets a fresh fake bus, whose clock starts at 1000 ms, and a backend that sees only
// that bus, so no state carries from one case to the next.
class FtdiBackendTest : public ::testing::Test {
protected:
    FT_HANDLE open(const char *serial) { return backend.createFile(serial, kOpenFlags); }

    // EXPECT_NE lets the case go on with an invalid handle; cases that cannot continue without one
    // wrap the result in ASSERT_NE themselves.
    FT_HANDLE openUnit(fake::Device &dev)
    {
        FT_HANDLE h = open(dev.serial.c_str());
        EXPECT_NE(h, FT_W32_INVALID_HANDLE);
        return h;
    }

    // Listing takes two calls. createDeviceInfoList takes a snapshot and reports its size, then
    // getDeviceInfoList copies that snapshot into a buffer sized from the count; the copied count
    // must match the reported one.
    std::vector<FT_DEVICE_LIST_INFO_NODE> list()
    {
        DWORD n = 0;
        EXPECT_EQ(backend.createDeviceInfoList(&n), FT_OK);
        std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(n);
        DWORD got = 0;
        EXPECT_EQ(backend.getDeviceInfoList(nodes.data(), &got), FT_OK);
        EXPECT_EQ(got, n);
        return nodes;
    }

    // The parameters put the constant before the multiplier, but the aggregate follows the
    // struct's own order: interval, read multiplier, read constant, write multiplier, write
    // constant. The interval time-out is always 0 here, and the write side defaults to 100 ms
    // flat.
    void setTimeouts(FT_HANDLE h, DWORD readConst, DWORD readMult, DWORD writeConst = 100,
                     DWORD writeMult = 0)
    {
        FTTIMEOUTS t{0, readMult, readConst, writeMult, writeConst};
        ASSERT_TRUE(backend.setCommTimeouts(h, &t));
    }

    // usb is declared before backend, so it is constructed first and destroyed last; the backend
    // is built on it.
    fake::Usb usb;
    Backend backend{usb};
};

// ---------------------------------------------------------------------------
// Device list

TEST_F(FtdiBackendTest, ListsEveryConverterOfTheVendorEvenOneWhoseStringsCannotBeRead)
{
    // Six devices are plugged, at ports 1-1 to 1-6 as plug() numbers them; only the five of vendor
    // 0x0403 are expected in the list.
    usb.plug("KX1001");
    usb.plug("FT0042", 0x6001).description = "FT232R USB UART";
    usb.plug("MOUSE").vendor = 0x046D;
    // Listed anyway, with an empty serial and description, since readStrings reports Failed
    // without filling either string.
    usb.plug("KX1003").readable = false; // no permission
    // Longer than the node's fields: the serial must be cut to 15 characters and the description
    // to 63, each followed by a terminating zero.
    fake::Device &longOne = usb.plug(std::string(20, 'S'));
    longOne.description = std::string(80, 'D');
    usb.plug("KX1005");

    DWORD n = 0;
    ASSERT_EQ(backend.createDeviceInfoList(&n), FT_OK);
    ASSERT_EQ(n, 5u);
    // Seven nodes filled with 0xAB for a list of five: the last two show whether the copy stops at
    // the snapshot's size.
    FT_DEVICE_LIST_INFO_NODE nodes[7];
    std::memset(nodes, 0xAB, sizeof nodes);
    DWORD got = 0;
    ASSERT_EQ(backend.getDeviceInfoList(nodes, &got), FT_OK);
    ASSERT_EQ(got, 5u);

    struct Expect {
        DWORD id;
        const char *serial;
        const char *description;
    };
    const std::string cutSerial(15, 'S'), cutDescription(63, 'D');
    const Expect expect[] = {
        {kKx40Id, "KX1001", "KX40"},
        {0x04036001, "FT0042", "FT232R USB UART"},
        {kKx40Id, "", ""},
        {kKx40Id, cutSerial.c_str(), cutDescription.c_str()},
        {kKx40Id, "KX1005", "KX40"},
    };
    // No converter is held yet, so Flags and ftHandle stay zero for all five, the unreadable one
    // too.
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(nodes[i].ID, expect[i].id);
        EXPECT_EQ(nodes[i].Type, 5u); // 232R
        EXPECT_EQ(nodes[i].Flags, 0u);
        EXPECT_EQ(nodes[i].ftHandle, nullptr);
        EXPECT_EQ(nodes[i].SerialNumber[sizeof nodes[i].SerialNumber - 1], '\0');
        EXPECT_EQ(nodes[i].Description[sizeof nodes[i].Description - 1], '\0');
        EXPECT_STREQ(nodes[i].SerialNumber, expect[i].serial);
        EXPECT_STREQ(nodes[i].Description, expect[i].description);
    }
    // Ports 1-1 and 1-6 give the first and fifth listed converters different locations, 0x11 and
    // 0x16 by the packing checked below.
    EXPECT_NE(nodes[0].LocId, nodes[4].LocId);
    // Nothing written past the snapshot.
    const unsigned char *tail = reinterpret_cast<const unsigned char *>(&nodes[5]);
    // Both spare nodes are checked byte by byte, so a single byte written too far is reported with
    // its offset.
    for (size_t i = 0; i < 2 * sizeof(FT_DEVICE_LIST_INFO_NODE); ++i)
        ASSERT_EQ(tail[i], 0xAB) << "byte " << i;
}

TEST_F(FtdiBackendTest, AConverterThisUserMayNotOpenIsFlaggedAndNotOpened)
{
    // A converter this user may not open: readStrings still fills both strings but answers
    // NoAccess, which the list turns into FT_FLAGS_NO_PERMISSION.
    fake::Device &denied = usb.plug("KX1001");
    denied.permitted = false;
    usb.plug("KX1002").readable = false; // strings simply unreadable: no flag
    usb.plug("KX1003");

    const auto nodes = list();
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].Flags, FT_FLAGS_NO_PERMISSION);
    EXPECT_EQ(nodes[0].ID, kKx40Id);
    EXPECT_STREQ(nodes[0].SerialNumber, "KX1001"); // as the system names it
    EXPECT_STREQ(nodes[0].Description, "KX40");
    EXPECT_EQ(nodes[1].Flags, 0u);
    EXPECT_STREQ(nodes[1].SerialNumber, "");
    EXPECT_EQ(nodes[2].Flags, 0u);

    // The fake's Session::open returns no port for a device that is not permitted, so the chip is
    // never marked open.
    EXPECT_EQ(open("KX1001"), FT_W32_INVALID_HANDLE);
    EXPECT_FALSE(denied.chip->open);
    EXPECT_NE(open("KX1003"), FT_W32_INVALID_HANDLE);
}

TEST_F(FtdiBackendTest, GetCopiesTheSnapshotThatCreateTook)
{
    usb.plug("KX1001");
    fake::Device &second = usb.plug("KX1002");
    DWORD n = 0;
    ASSERT_EQ(backend.createDeviceInfoList(&n), FT_OK);
    ASSERT_EQ(n, 2u);

    // The snapshot was taken before this plug: get must hand over two nodes, and the third buffer
    // node keeps its zero ID.
    usb.plug("KX1003"); // plugged in between: not in the snapshot
    FT_DEVICE_LIST_INFO_NODE nodes[3] = {};
    DWORD got = 0;
    ASSERT_EQ(backend.getDeviceInfoList(nodes, &got), FT_OK);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(nodes[2].ID, 0u);

    // A converter we hold is marked as opened, with its handle.
    FT_HANDLE h = openUnit(second);
    // A new create rescans and sees all three; the one held through h reports Flags 1
    // (FT_FLAGS_OPENED) and carries that same handle.
    const auto fresh = list();
    ASSERT_EQ(fresh.size(), 3u);
    EXPECT_EQ(fresh[0].Flags, 0u);
    EXPECT_EQ(fresh[1].Flags, 1u);
    EXPECT_EQ(fresh[1].ftHandle, h);
    EXPECT_STREQ(fresh[1].SerialNumber, "KX1002");
}

// LocId is the physical port, one hex digit a level, bus first; what does not
// fit a digit, or eight of them, is 0 (not known).
TEST_F(FtdiBackendTest, LocIdPacksTheBusAndPortPath)
{
    // Each case packs a bus and port path into hex digits, bus first. Bus 2 with ports 1, 3 gives
    // 0x213; bus 1 with seven ports gives eight digits, 0x11234567, the most a DWORD holds. A 0
    // anywhere, a value over 15, an empty path or a ninth digit makes the whole location 0.
    const struct {
        UsbPort port;
        DWORD locId;
    } cases[] = {
        {{2, {1, 3}}, 0x213},
        {{1, {4}}, 0x14},
        {{15, {15, 15}}, 0xFFF},
        {{1, {1, 2, 3, 4, 5, 6, 7}}, 0x11234567},
        {{1, {1, 2, 3, 4, 5, 6, 7, 8}}, 0}, // deeper than USB allows, and than a DWORD holds
        {{1, {16}}, 0},                      // a root hub with more than 15 ports
        {{1, {2, 0x20}}, 0},
        {{16, {1}}, 0},
        {{0, {1}}, 0},
        {{1, {}}, 0},   // a root hub itself
        {{1, {0}}, 0},
    };
    // The device list is replaced each round, so the single listed node is this case's device; the
    // listed LocId and a direct packLocation call must agree.
    for (const auto &c : cases) {
        usb.devices.clear();
        usb.plug("KX1001").port = c.port;
        const auto nodes = list();
        ASSERT_EQ(nodes.size(), 1u);
        EXPECT_EQ(nodes[0].LocId, c.locId) << std::hex << c.locId;
        EXPECT_EQ(packLocation(c.port), c.locId);
    }
}

// Pulled out and plugged into the same port, a converter gets a new USB
// address but keeps its LocId; which converter is open never goes by LocId,
// so two on ports it cannot name are still told apart.
TEST_F(FtdiBackendTest, LocIdOutlivesAReplugAndOpenHandlesAreKnownByDevice)
{
    fake::Device &a = usb.plug("KX1001");
    a.port = {2, {1, 3}};
    const DWORD before = list().at(0).LocId;
    // Only the USB address changes, as after a replug into the same port; the location must stay
    // 0x213.
    a.address = 42; // replugged
    EXPECT_EQ(list().at(0).LocId, before);
    EXPECT_EQ(before, 0x213u);

    usb.devices.clear();
    fake::Device &x = usb.plug("KX1001");
    fake::Device &y = usb.plug("KX1002");
    // Both converters sit on port 20, which does not fit a hex digit, so both list LocId 0 and the
    // backend must tell them apart some other way to flag only the one it holds.
    x.port = y.port = {1, {20}};
    FT_HANDLE h = openUnit(y);
    const auto nodes = list();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].LocId, 0u);
    EXPECT_EQ(nodes[0].Flags, 0u);
    EXPECT_EQ(nodes[1].Flags, FT_FLAGS_OPENED);
    EXPECT_EQ(nodes[1].ftHandle, h);
    // The unheld twin at the same unknown location still opens, so a held handle does not block a
    // converter that merely shares its LocId.
    EXPECT_NE(openUnit(x), FT_W32_INVALID_HANDLE);
}

TEST_F(FtdiBackendTest, WithoutUsbTheListIsEmptyAndOpenFails)
{
    usb.plug("KX1001");
    ASSERT_EQ(list().size(), 1u);

    // scan() now returns no session, as when libusb cannot start; listing still succeeds with zero
    // converters instead of failing.
    usb.noUsb = true;
    // The 99s show whether a count is left unwritten.
    DWORD n = 99;
    EXPECT_EQ(backend.createDeviceInfoList(&n), FT_OK);
    EXPECT_EQ(n, 0u);
    DWORD got = 99;
    EXPECT_EQ(backend.getDeviceInfoList(nullptr, &got), FT_OK);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(open("KX1001"), FT_W32_INVALID_HANDLE);

    // Only the missing output pointers are errors, even without USB.
    EXPECT_EQ(backend.createDeviceInfoList(nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(backend.getDeviceInfoList(nullptr, nullptr), FT_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------
// Open and close

TEST_F(FtdiBackendTest, OpensTheConverterWithThatSerialAndSetsItUp)
{
    fake::Device &first = usb.plug("KX1001");
    fake::Device &second = usb.plug("KX1002");

    // Opening the second of two converters must leave the first one closed.
    FT_HANDLE h = openUnit(second);
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(first.chip->open);
    const fake::Chip &chip = *second.chip;
    EXPECT_TRUE(chip.open);
    EXPECT_EQ(chip.latency, 2);
    EXPECT_EQ(chip.eventChar, '\n'); // the end of every bootloader reply
    EXPECT_EQ(chip.usbReadTimeout, kUsbReadTimeoutMs);
    EXPECT_EQ(chip.usbWriteTimeout, kUsbControlTimeoutMs);
    // The line runs as a fresh handle reports it: 9600 8N1, no handshake.
    EXPECT_EQ(chip.baud, 9600);
    EXPECT_EQ(chip.bits, 8);
    EXPECT_EQ(chip.parity, 0);
    EXPECT_EQ(chip.stopBits, 0);
    EXPECT_TRUE(chip.flowOff);

    // The block is filled with 0x5A first, so each field checked must have been written by
    // getCommState and not left over.
    FTDCB dcb;
    std::memset(&dcb, 0x5A, sizeof dcb);
    ASSERT_TRUE(backend.getCommState(h, &dcb));
    EXPECT_EQ(dcb.DCBlength, 28u);
    EXPECT_EQ(dcb.BaudRate, 9600u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, FT_NOPARITY);
    EXPECT_EQ(dcb.StopBits, FT_ONESTOPBIT);
    EXPECT_EQ(dcb.fOutxCtsFlow, 0u);
    EXPECT_EQ(dcb.fOutX, 0u);

    FTTIMEOUTS t;
    std::memset(&t, 0x5A, sizeof t);
    ASSERT_TRUE(backend.getCommTimeouts(h, &t));
    // A fresh handle has no total time-outs: both constants read back 0.
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 0u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 0u);

    // Closing destroys the port, whose destructor marks the chip closed again.
    EXPECT_TRUE(backend.closeHandle(h));
    EXPECT_FALSE(chip.open);
}

// The chip forgets its event character when it loses power: every open sets
// it again, and the line settings the tool makes later leave it alone, also
// a DCB whose EvtChar says something else.
TEST_F(FtdiBackendTest, EveryOpenSetsTheEventCharacterAndLineSettingsKeepIt)
{
    fake::Device &d = usb.plug("KX1001");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // -1 is the chip's power-up value, so each round starts as a freshly powered converter;
        // the call log is cleared so the position and count checked below refer to this open only.
        d.chip->eventChar = -1; // powered up afresh
        d.chip->calls.clear();
        FT_HANDLE h = openUnit(d);
        ASSERT_NE(h, FT_W32_INVALID_HANDLE);
        EXPECT_EQ(d.chip->eventChar, 0x0A);
        // Set before the first line setting: the very first reply is not held.
        const auto &calls = d.chip->calls;
        const auto at = std::find(calls.begin(), calls.end(), "setEventChar");
        ASSERT_NE(at, calls.end());
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "setEventChar"), 1);
        // The event character must be set before setBaudrate, the first line-setting call.
        EXPECT_LT(at - calls.begin(),
                  std::find(calls.begin(), calls.end(), "setBaudrate") - calls.begin());

        FTDCB dcb;
        ASSERT_TRUE(backend.getCommState(h, &dcb));
        dcb.BaudRate = 38400;
        dcb.Parity = FT_EVENPARITY;
        // A different EvtChar in the block must not reach the chip.
        dcb.EvtChar = 'U';
        ASSERT_TRUE(backend.setCommState(h, &dcb));
        // CBUS bit-bang and a purge, the calls the serial link also makes, must leave the event
        // character and its single call as they were.
        EXPECT_EQ(backend.setBitMode(h, 0x22, FT_BITMODE_CBUS_BITBANG), FT_OK);
        EXPECT_EQ(backend.purge(h, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
        EXPECT_EQ(d.chip->eventChar, 0x0A);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "setEventChar"), 1);
        EXPECT_TRUE(backend.closeHandle(h));
    }
}

TEST_F(FtdiBackendTest, OpenFailsCleanlyForWhatItCannotOpen)
{
    usb.plug("KX1001");
    usb.plug("KX1002").openable = false; // held by another program
    usb.plug("KX1003").readable = false;
    fake::Device &refusing = usb.plug("KX1004");
    // setLatencyTimer fails on this chip, so its open aborts after the port already exists; the
    // backend must close the chip again.
    refusing.chip->failing = {"setLatencyTimer"};
    fake::Device &noEvent = usb.plug("KX1005");
    noEvent.chip->failing = {"setEventChar"};

    struct Case {
        const char *name;
        DWORD flags;
    };
    // Each name must fail. The serial must match exactly, so a prefix or a longer string fails,
    // and an empty name must not pick the unreadable converter, whose strings were never read.
    const Case cases[] = {
        {"KX9999", kOpenFlags},              // no such serial
        {"KX100", kOpenFlags},               // a prefix is no match
        {"KX10011", kOpenFlags},
        {"", kOpenFlags},                    // not the unreadable one's empty serial
        {nullptr, kOpenFlags},
        {"KX1001", FT_FILE_ATTRIBUTE_NORMAL}, // not by serial number
        {"KX1002", kOpenFlags},              // busy
        {"KX1003", kOpenFlags},              // strings unreadable
        {"KX1004", kOpenFlags},              // refuses its set-up
        {"KX1005", kOpenFlags},              // refuses its event character
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(backend.createFile(c.name, c.flags), FT_W32_INVALID_HANDLE);
    }
    // The converters that refused their set-up were closed again.
    EXPECT_FALSE(refusing.chip->open);
    EXPECT_FALSE(noEvent.chip->open);

    // One handle per converter.
    FT_HANDLE h = open("KX1001");
    ASSERT_NE(h, FT_W32_INVALID_HANDLE);
    EXPECT_EQ(open("KX1001"), FT_W32_INVALID_HANDLE);
    EXPECT_TRUE(backend.closeHandle(h));
}

TEST_F(FtdiBackendTest, ABusyConverterLeavesItsNamesakeFree)
{
    // Two converters share a serial and the first cannot be opened; the backend must go on to the
    // second instead of giving up at the first match.
    usb.plug("KX1001").openable = false;
    fake::Device &twin = usb.plug("KX1001");
    EXPECT_NE(open("KX1001"), FT_W32_INVALID_HANDLE);
    EXPECT_TRUE(twin.chip->open);
}

TEST_F(FtdiBackendTest, StaleAndInvalidHandlesFailEveryCall)
{
    fake::Device &dev = usb.plug("KX1001");
    // Opened, closed, then opened again: the old handle value must stay dead even though the chip
    // is live under a new one.
    FT_HANDLE closed = openUnit(dev);
    ASSERT_TRUE(backend.closeHandle(closed));
    FT_HANDLE reopened = openUnit(dev);
    EXPECT_NE(reopened, closed); // handles are never reused

    // Three kinds of bad handle: one closed, the invalid sentinel and null. Every call must fail,
    // zero its count outputs (the 77 sentinels) and report kErrorInvalidHandle; calls returning
    // FT_STATUS give FT_INVALID_HANDLE.
    for (FT_HANDLE h : {closed, FT_W32_INVALID_HANDLE, FT_HANDLE(nullptr)}) {
        SCOPED_TRACE(reinterpret_cast<uintptr_t>(h));
        uint8_t buf[4] = {};
        DWORD n = 77;
        // A valid fresh block, so setCommState can fail only because of the handle.
        FTDCB dcb = Backend::freshDcb();
        FTTIMEOUTS t{};
        DWORD errors = 77;
        FTCOMSTAT status{};
        EXPECT_FALSE(backend.readFile(h, buf, 4, &n));
        EXPECT_EQ(n, 0u);
        n = 77;
        EXPECT_FALSE(backend.writeFile(h, buf, 4, &n));
        EXPECT_EQ(n, 0u);
        EXPECT_FALSE(backend.getCommState(h, &dcb));
        EXPECT_FALSE(backend.setCommState(h, &dcb));
        EXPECT_FALSE(backend.getCommTimeouts(h, &t));
        EXPECT_FALSE(backend.setCommTimeouts(h, &t));
        EXPECT_FALSE(backend.setupComm(h, 4096, 4096));
        EXPECT_FALSE(backend.setCommMask(h, 1));
        EXPECT_FALSE(backend.purgeComm(h, 15));
        EXPECT_FALSE(backend.escapeCommFunction(h, FT_SETDTR));
        EXPECT_FALSE(backend.clearCommError(h, &errors, &status));
        EXPECT_EQ(errors, 0u);
        EXPECT_EQ(backend.getLastError(h), kErrorInvalidHandle);
        EXPECT_EQ(backend.setBitMode(h, 0, 0), FT_INVALID_HANDLE);
        EXPECT_EQ(backend.purge(h, 3), FT_INVALID_HANDLE);
        EXPECT_FALSE(backend.closeHandle(h));
    }
    // The failing calls on the stale handle, closeHandle included, must not touch the port the
    // reopened handle owns.
    EXPECT_TRUE(dev.chip->open); // the live handle is untouched
}

// ---------------------------------------------------------------------------
// Line settings

// The block as the serial link writes it: read back, change, write.
FTDCB framing(Backend &backend, FT_HANDLE h, bool evenParity)
{
    // The block is built as the serial link builds it: the handle's current block, then the fields
    // the link sets. Even parity gives 8E1, otherwise 8N2. fDtrControl and fRtsControl 1 drive the
    // lines on; 2 and 3 are handshakes the backend refuses, as checked below.
    FTDCB dcb{};
    dcb.DCBlength = sizeof dcb;
    backend.getCommState(h, &dcb);
    dcb.BaudRate = 38400;
    dcb.ByteSize = 8;
    dcb.Parity = evenParity ? FT_EVENPARITY : FT_NOPARITY;
    dcb.StopBits = evenParity ? FT_ONESTOPBIT : FT_TWOSTOPBITS;
    dcb.fBinary = 1;
    dcb.fParity = evenParity;
    dcb.fDtrControl = 1;
    dcb.fRtsControl = 1;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    return dcb;
}

TEST_F(FtdiBackendTest, RunsBothFramingsAndReportsThemBack)
{
    fake::Device &dev = usb.plug("KX1001");
    FT_HANDLE h = openUnit(dev);
    const fake::Chip &chip = *dev.chip;

    struct Case {
        bool even;
        int parity, stopBits;
    };
    // The chip records parity 2 and stop bits 0 for 8E1, parity 0 and stop bits 2 for 8N2. The
    // last case switches back to 8E1 after 8N2.
    for (const Case c : {Case{true, 2, 0}, Case{false, 0, 2}, Case{true, 2, 0}}) {
        SCOPED_TRACE(c.even ? "8E1" : "8N2");
        FTDCB dcb = framing(backend, h, c.even);
        ASSERT_TRUE(backend.setCommState(h, &dcb));
        EXPECT_EQ(chip.baud, 38400);
        EXPECT_EQ(chip.bits, 8);
        EXPECT_EQ(chip.parity, c.parity);
        EXPECT_EQ(chip.stopBits, c.stopBits);
        EXPECT_TRUE(chip.flowOff);
        EXPECT_TRUE(chip.dtr);
        EXPECT_TRUE(chip.rts);

        FTDCB back{};
        ASSERT_TRUE(backend.getCommState(h, &back));
        // The whole block, every field the link did not set included, must read back byte for byte
        // as written.
        EXPECT_EQ(std::memcmp(&back, &dcb, sizeof dcb), 0);
        EXPECT_EQ(back.XonLim, 2048); // untouched fields keep what the handle reported
    }
}

TEST_F(FtdiBackendTest, RefusesLineSettingsTheChipCannotRun)
{
    fake::Device &dev = usb.plug("KX1001");
    FT_HANDLE h = openUnit(dev);
    // The calls open already made; each invalid block must be refused before any further call
    // reaches the chip.
    const size_t callsAtOpen = dev.chip->calls.size();

    struct Case {
        const char *what;
        void (*change)(FTDCB &);
    };
    // Each case changes one field of a valid 8E1 block: data bits, parity or stop-bit numbers out
    // of range, a baud rate of 0 or too large for int, or any hardware or software handshake.
    const Case cases[] = {
        {"6 data bits", [](FTDCB &d) { d.ByteSize = 6; }},
        {"parity 5", [](FTDCB &d) { d.Parity = 5; }},
        {"stop bits 3", [](FTDCB &d) { d.StopBits = 3; }},
        {"baud 0", [](FTDCB &d) { d.BaudRate = 0; }},
        {"baud beyond int", [](FTDCB &d) { d.BaudRate = 0x80000000u; }},
        {"CTS flow", [](FTDCB &d) { d.fOutxCtsFlow = 1; }},
        {"DSR flow", [](FTDCB &d) { d.fOutxDsrFlow = 1; }},
        {"XON/XOFF out", [](FTDCB &d) { d.fOutX = 1; }},
        {"XON/XOFF in", [](FTDCB &d) { d.fInX = 1; }},
        {"DTR handshake", [](FTDCB &d) { d.fDtrControl = 2; }},
        {"RTS handshake", [](FTDCB &d) { d.fRtsControl = 2; }},
        {"RTS toggle", [](FTDCB &d) { d.fRtsControl = 3; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FTDCB dcb = framing(backend, h, true);
        c.change(dcb);
        EXPECT_FALSE(backend.setCommState(h, &dcb));
        EXPECT_EQ(backend.getLastError(h), kErrorInvalidParameter);
        FTDCB back{};
        ASSERT_TRUE(backend.getCommState(h, &back));
        // A refused block leaves the settings the handle reports as they were after open, 9600
        // baud.
        EXPECT_EQ(back.BaudRate, 9600u); // still the fresh settings
    }
    EXPECT_EQ(dev.chip->calls.size(), callsAtOpen); // nothing reached the chip
    // A null block is refused too.
    EXPECT_FALSE(backend.setCommState(h, nullptr));
}

TEST_F(FtdiBackendTest, ALineSettingTheChipRefusesIsNotKept)
{
    fake::Device &dev = usb.plug("KX1001");
    FT_HANDLE h = openUnit(dev);

    struct Case {
        const char *call;
        int result;
        DWORD error;
    };
    // Each row makes one chip call fail with the given result and names the error getLastError
    // must then give: refused maps to invalid parameter, failed to I/O device, gone to device not
    // connected.
    const Case cases[] = {
        {"setBaudrate", kPortRefused, kErrorInvalidParameter}, // outside libftdi's tolerance
        {"setLineProperty", kPortFailed, kErrorIoDevice},
        {"disableFlowControl", kPortFailed, kErrorIoDevice},
        {"setDtrRts", kPortGone, kErrorDeviceNotConnected},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        dev.chip->failing = {c.call};
        dev.chip->failResult = c.result;
        FTDCB dcb = framing(backend, h, false);
        EXPECT_FALSE(backend.setCommState(h, &dcb));
        EXPECT_EQ(backend.getLastError(h), c.error);
        FTDCB back{};
        ASSERT_TRUE(backend.getCommState(h, &back));
        // framing(false) asked for two stop bits; after the failure the handle still reports one,
        // the value it had at open.
        EXPECT_EQ(back.StopBits, FT_ONESTOPBIT);
    }
}

TEST_F(FtdiBackendTest, SetsTheTrueRateWhileCbusBitBangIsOn)
{
    fake::Device &dev = usb.plug("KX1001");
    FT_HANDLE h = openUnit(dev);
    const fake::Chip &chip = *dev.chip;

    // Reset pattern on CBUS 0..2, then the framing changes while it is on.
    ASSERT_EQ(backend.setBitMode(h, 0x72, FT_BITMODE_CBUS_BITBANG), FT_OK);
    EXPECT_EQ(chip.bitmask, 0x72);
    EXPECT_EQ(chip.bitmode, 0x20);
    for (bool even : {false, true}) {
        FTDCB dcb = framing(backend, h, even);
        ASSERT_TRUE(backend.setCommState(h, &dcb));
        EXPECT_EQ(chip.baud, 38400); // not 153600
        // The flag must be on again after the rate is set, so libftdi's view of the mode matches
        // the chip.
        EXPECT_TRUE(chip.bitbangFlag); // libftdi still knows the mode is on
    }

    // After the reset the mode is 0 and the flag off, so the rate reaches the chip as asked.
    ASSERT_EQ(backend.setBitMode(h, 0, FT_BITMODE_RESET), FT_OK);
    EXPECT_EQ(chip.bitmode, 0);
    FTDCB dcb = framing(backend, h, true);
    ASSERT_TRUE(backend.setCommState(h, &dcb));
    EXPECT_EQ(chip.baud, 38400);
    EXPECT_FALSE(chip.bitbangFlag);
}

TEST_F(FtdiBackendTest, OffersOnlyCbusBitBangAndOff)
{
    fake::Device &dev = usb.plug("KX1001");
    FT_HANDLE h = openUnit(dev);
    // Asynchronous, synchronous and the other bit-bang modes are refused before reaching the chip,
    // whose mode stays at its power-up -1.
    for (UCHAR mode : {0x01, 0x02, 0x04, 0x08, 0x10, 0x40}) {
        SCOPED_TRACE(int(mode));
        EXPECT_EQ(backend.setBitMode(h, 0xFF, mode), FT_INVALID_PARAMETER);
    }
    EXPECT_EQ(dev.chip->bitmode, -1);

    dev.chip->failing = {"setBitmode"};
    // A chip failure maps to FT_IO_ERROR, with kErrorIoDevice as the last error.
    EXPECT_EQ(backend.setBitMode(h, 0x70, FT_BITMODE_CBUS_BITBANG), FT_IO_ERROR);
    EXPECT_EQ(backend.getLastError(h), kErrorIoDevice);
}

// ---------------------------------------------------------------------------
// Reads

struct ReadCase {
    const char *what;
    // The read time-out constant and per-byte multiplier in ms, and the number of bytes asked for.
    DWORD constant, multiplier, count;
    std::vector<std::pair<int64_t, std::string>> arrivals; // ms after the read starts
    // How far one read call on the chip advances the clock.
    int64_t pollCostMs;
    DWORD expectCount;
    // The expected elapsed virtual time; the check allows up to one poll cost more.
    int64_t expectElapsed;
    // An extra clock jump after the first read call, as the fake Chip describes.
    int64_t jumpAfterFirstPollMs = 0;
};

// gtest prints a parameter through PrintTo found by argument-dependent lookup; this shows the
// case's name instead of raw bytes.
void PrintTo(const ReadCase &c, std::ostream *os)
{
    *os << c.what;
}

class ReadDeadlineTest : public FtdiBackendTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadDeadlineTest, ReturnsTheCountOrTheShortCountAtTheDeadline)
{
    const ReadCase &c = GetParam();
    fake::Device &dev = usb.plug("KX1001");
    FT_HANDLE h = openUnit(dev);
    // The write side keeps setTimeouts' default of 100 ms.
    setTimeouts(h, c.constant, c.multiplier);
    // Arrival times are offsets from this moment, turned into absolute virtual times below.
    const int64_t start = usb.now;
    std::string all;
    for (const auto &[at, bytes] : c.arrivals) {
        dev.chip->incoming.emplace_back(start + at, bytes);
        all += bytes;
    }
    dev.chip->pollCostMs = c.pollCostMs;
    dev.chip->jumpAfterFirstPollMs = c.jumpAfterFirstPollMs;

    std::vector<uint8_t> buf(c.count, 0);
    DWORD got = 999;
    // A read that ends short at its deadline still succeeds; only the count tells. The 999 shows
    // whether got was written.
    ASSERT_TRUE(backend.readFile(h, buf.data(), c.count, &got));
    EXPECT_EQ(got, c.expectCount);
    // The bytes returned must be the first got bytes of everything scheduled, in order.
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + got), all.substr(0, got));
    const int64_t elapsed = usb.now - start;
    EXPECT_GE(elapsed, c.expectElapsed);
    EXPECT_LE(elapsed, c.expectElapsed + c.pollCostMs); // a poll under way is finished
    // An empty poll is followed by a pause, never by a busy loop.
    EXPECT_LE(dev.chip->polls, elapsed + 1 + int64_t(c.arrivals.size()) + 1);
}

// Counts and times follow from a deadline of constant + multiplier × count. "per byte": 10 + 2 ×
// 20 = 50 ms with nothing arriving. "short": EF comes at 150, after the 100 ms deadline, so four
// bytes at 100. "no total time-out": both 0 means take what is there now, AB only, at 0.
// "latency-paced polls": each poll costs 2 ms, so the end may fall up to 102.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadDeadlineTest,
    ::testing::Values(
        ReadCase{"all there", 100, 0, 4, {{0, "ABCD"}}, 0, 4, 0},
        ReadCase{"in pieces", 100, 0, 6, {{0, "AB"}, {30, "CD"}, {70, "EF"}}, 0, 6, 70},
        ReadCase{"short", 100, 0, 6, {{0, "AB"}, {30, "CD"}, {150, "EF"}}, 0, 4, 100},
        ReadCase{"nothing", 100, 0, 1, {}, 0, 0, 100},
        ReadCase{"per byte", 10, 2, 20, {}, 0, 0, 50},
        ReadCase{"no total time-out", 0, 0, 4, {{0, "AB"}, {5, "CD"}}, 0, 2, 0},
        ReadCase{"slow command", 20000, 0, 3, {{19999, "ABC"}}, 0, 3, 19999},
        ReadCase{"latency-paced polls", 100, 0, 6, {{0, "AB"}, {150, "EF"}}, 2, 2, 100},
        ReadCase{"more than one transfer", 100, 0, 5000,
                 {{10, std::string(5000, 'x')}}, 0, 5000, 10},
        // What arrived before the deadline is handed over even when the
        // clock passed it between a poll and the next.
        ReadCase{"clock jumps past the deadline", 100, 0, 4, {{0, "AB"}, {50, "CD"}}, 0, 4, 200,
                 200}),
    [](const ::testing::TestParamInfo<ReadCase> &info) {
        // Parameter names may hold only letters, digits and underscores, so spaces and hyphens
        // become underscores.
        std::string name = info.param.what;
        for (char &ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

TEST_F(FtdiBackendTest, AReadThatFailsReportsWhatItGotAndWhy)
{
    fake::Device &dev = usb.plug("KX1001");
    FT_HANDLE h = openUnit(dev);
    setTimeouts(h, 100, 0);
    dev.chip->incoming.emplace_back(usb.now, "ABCDEF");
    // The chip hands over two bytes, then answers kPortGone.
    dev.chip->goneAfterBytesRead = 2; // unplugged mid-reply

    uint8_t buf[6] = {};
    DWORD got = 0;
    // The read fails but still reports the two bytes it took.
    EXPECT_FALSE(backend.readFile(h, buf, 6, &got));
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(backend.getLastError(h), kErrorDeviceNotConnected);

    // A null buffer with a nonzero count is refused with invalid parameter.
    EXPECT_FALSE(backend.readFile(h, nullptr, 6, &got));
    EXPECT_EQ(backend.getLastError(h), kErrorInvalidParameter);

    const int polls = dev.chip->polls;
    // A zero count succeeds at once without polling the chip.
    EXPECT_TRUE(backend.readFile(h, buf, 0, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(dev.chip->polls, polls);
}

// ---------------------------------------------------------------------------
// Writes

TEST_F(FtdiBackendTest, AWriteIsBoundedByTheWriteTimeout)
{
    fake::Device &dev = usb.plug("KX1001");
    FT_HANDLE h = openUnit(dev);
    fake::Chip &chip = *dev.chip;
    // 13 characters, which sets the per-byte time-out expected below.
    const std::string record = ":0100000301FB";

    struct Case {
        DWORD constant, multiplier;
        int expectTimeout;
    };
    // Each transfer's time-out is constant + multiplier × size: 100 + 0 = 100, 10 + 1 × 13 = 23;
    // with both 0 the case expects 5000 ms.
    for (const Case c : {Case{100, 0, 100}, Case{10, 1, 23}, Case{0, 0, 5000}}) {
        SCOPED_TRACE(c.constant);
        setTimeouts(h, 100, 0, c.constant, c.multiplier);
        chip.written.clear();
        chip.writeTimeouts.clear();
        DWORD n = 0;
        ASSERT_TRUE(backend.writeFile(h, record.data(), DWORD(record.size()), &n));
        EXPECT_EQ(n, record.size());
        EXPECT_EQ(chip.written, record);
        EXPECT_EQ(chip.writeTimeouts, std::vector<int>{c.expectTimeout});
        // Control requests (line settings, purges) get their own time-out back.
        EXPECT_EQ(chip.usbWriteTimeout, kUsbControlTimeoutMs);
    }

    // A long write that runs out of time between transfers returns short.
    setTimeouts(h, 100, 0, 100, 0);
    chip.written.clear();
    chip.writeTimeouts.clear();
    // Each transfer advances the clock 60 ms. The first gets the full 100 ms and the second the 40
    // ms left; after it 120 ms have passed, beyond the 100 ms bound, so no third transfer is made
    // and two chunks are reported with success.
    chip.writeCostMs = 60;
    const std::string big(3 * kTransferChunk, 'W');
    DWORD n = 0;
    ASSERT_TRUE(backend.writeFile(h, big.data(), DWORD(big.size()), &n));
    EXPECT_EQ(n, DWORD(2 * kTransferChunk));
    EXPECT_EQ(chip.written.size(), size_t(2 * kTransferChunk));
    EXPECT_EQ(chip.writeTimeouts, (std::vector<int>{100, 40}));

    // Nothing to write: no transfer.
    const size_t calls = chip.calls.size();
    // A null buffer with a zero count is allowed and makes no chip call.
    EXPECT_TRUE(backend.writeFile(h, nullptr, 0, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(chip.calls.size(), calls);
}

TEST_F(FtdiBackendTest, AFailedWriteSaysWhatWentOut)
{
    fake::Device &dev = usb.plug("KX1001");
    FT_HANDLE h = openUnit(dev);
    setTimeouts(h, 100, 0);
    dev.chip->failing = {"write"};
    DWORD n = 77;
    // The failed write zeroes the 77 and restores the control time-out even on this path.
    EXPECT_FALSE(backend.writeFile(h, "U", 1, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(backend.getLastError(h), kErrorIoDevice);
    EXPECT_EQ(dev.chip->usbWriteTimeout, kUsbControlTimeoutMs);
    EXPECT_FALSE(backend.writeFile(h, nullptr, 1, &n));
    EXPECT_EQ(backend.getLastError(h), kErrorInvalidParameter);

    // The first transfer went out, the second failed.
    dev.chip->failing.clear();
    // The fake fails any write once this many bytes are out, so the first chunk goes and the
    // second fails; the count must report that first chunk.
    dev.chip->failWritesAfterBytes = kTransferChunk;
    const std::string big(kTransferChunk + 100, 'W');
    EXPECT_FALSE(backend.writeFile(h, big.data(), DWORD(big.size()), &n));
    EXPECT_EQ(n, DWORD(kTransferChunk));
    EXPECT_EQ(backend.getLastError(h), kErrorIoDevice);
}

TEST_F(FtdiBackendTest, AChipThatTakesPartOfAWriteEndsItShort)
{
    fake::Device &dev = usb.plug("KX1001");
    FT_HANDLE h = openUnit(dev);
    setTimeouts(h, 100, 0);
    fake::Chip &chip = *dev.chip;
    // The chip takes only 3 bytes, then none. The backend returns success with what was taken and
    // makes no second transfer, leaving the rest to the caller.
    for (const int takes : {3, 0}) {
        SCOPED_TRACE(takes);
        chip.written.clear();
        chip.writeTimeouts.clear();
        chip.writeTakes = takes;
        DWORD n = 77;
        EXPECT_TRUE(backend.writeFile(h, "ABCDEFG", 7, &n));
        EXPECT_EQ(n, DWORD(takes));
        EXPECT_EQ(chip.written, std::string("ABCDEFG").substr(0, size_t(takes)));
        EXPECT_EQ(chip.writeTimeouts.size(), 1u); // no second transfer
    }
}

// ---------------------------------------------------------------------------
// The converter's EEPROM

TEST_F(FtdiBackendTest, ReadEeReadsOneWordOfTheConvertersEeprom)
{
    fake::Device &dev = usb.plug("KX1001");
    FT_HANDLE h = openUnit(dev);
    fake::Chip &chip = *dev.chip;
    // FT_EE_CBUS_WORD and the last word, 0x3F, of the fake's 64-word EEPROM hold known values.
    chip.eeprom[FT_EE_CBUS_WORD] = 0x1AAA;
    chip.eeprom[0x3F] = 0xBEEF;

    struct Case {
        FT_HANDLE h;
        DWORD word;
        bool withPlace;
        FT_STATUS status;
        WORD value;
    };
    // Word 0x40 lies past the 64 words and must give invalid parameter, not the I/O error a failed
    // chip read maps to; a missing output place and an invalid handle fail too. On every failure v
    // keeps 0x5A5A.
    const Case cases[] = {
        {h, FT_EE_CBUS_WORD, true, FT_OK, 0x1AAA},
        {h, 0x3F, true, FT_OK, 0xBEEF},
        {h, 0x40, true, FT_INVALID_PARAMETER, 0},
        {h, 0, false, FT_INVALID_PARAMETER, 0},
        {FT_W32_INVALID_HANDLE, 0, true, FT_INVALID_HANDLE, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        WORD v = 0x5A5A;
        EXPECT_EQ(backend.readEE(c.h, c.word, c.withPlace ? &v : nullptr), c.status);
        EXPECT_EQ(v, c.status == FT_OK ? c.value : 0x5A5A);
    }

    struct Failure {
        int result;
        FT_STATUS status;
        DWORD error;
    };
    // A failed EEPROM read maps to FT_IO_ERROR, a vanished chip to FT_DEVICE_NOT_FOUND, each with
    // its own last error.
    for (const Failure f : {Failure{kPortFailed, FT_IO_ERROR, kErrorIoDevice},
                            Failure{kPortGone, FT_DEVICE_NOT_FOUND, kErrorDeviceNotConnected}}) {
        chip.failing = {"readEeprom"};
        chip.failResult = f.result;
        WORD v = 0;
        EXPECT_EQ(backend.readEE(h, 0, &v), f.status);
        EXPECT_EQ(backend.getLastError(h), f.error);
    }
}

// ---------------------------------------------------------------------------
// Purges, control lines and the rest

TEST_F(FtdiBackendTest, PurgesFlushWhatTheMaskNames)
{
    fake::Device &dev = usb.plug("KX1001");
    FT_HANDLE h = openUnit(dev);
    fake::Chip &chip = *dev.chip;

    using Flush = std::vector<std::pair<bool, bool>>;
    struct Case {
        bool win32;
        DWORD mask;
        Flush expect;
    };
    // PurgeComm's clear flags become one flush call carrying both directions, and its abort flags
    // alone make no flush; FT_Purge's RX and TX flags map directly.
    const Case cases[] = {
        {true, FT_PURGE_TXABORT | FT_PURGE_RXABORT | FT_PURGE_TXCLEAR | FT_PURGE_RXCLEAR,
         Flush{{true, true}}},
        {true, FT_PURGE_RXCLEAR, Flush{{true, false}}},
        {true, FT_PURGE_TXCLEAR, Flush{{false, true}}},
        {true, FT_PURGE_TXABORT | FT_PURGE_RXABORT, Flush{}}, // nothing pending to abort
        {false, FT_PURGE_RX | FT_PURGE_TX, Flush{{true, true}}},
        {false, FT_PURGE_RX, Flush{{true, false}}},
        {false, FT_PURGE_TX, Flush{{false, true}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.win32 ? "PurgeComm " : "Purge ") << c.mask);
        chip.flushes.clear();
        if (c.win32)
            EXPECT_TRUE(backend.purgeComm(h, c.mask));
        else
            EXPECT_EQ(backend.purge(h, c.mask), FT_OK);
        EXPECT_EQ(chip.flushes, c.expect);
    }

    // A failing flush fails both forms: PurgeComm returns false, FT_Purge FT_IO_ERROR.
    chip.failing = {"flush"};
    EXPECT_FALSE(backend.purgeComm(h, 15));
    EXPECT_EQ(backend.purge(h, 3), FT_IO_ERROR);
}

TEST_F(FtdiBackendTest, EscapeFunctionsDriveDtrAndRts)
{
    fake::Device &dev = usb.plug("KX1001");
    FT_HANDLE h = openUnit(dev);
    const fake::Chip &chip = *dev.chip;

    // DTR and RTS are set and cleared separately; clearing DTR leaves RTS on.
    ASSERT_TRUE(backend.escapeCommFunction(h, FT_SETDTR));
    EXPECT_TRUE(chip.dtr);
    ASSERT_TRUE(backend.escapeCommFunction(h, FT_SETRTS));
    EXPECT_TRUE(chip.rts);
    ASSERT_TRUE(backend.escapeCommFunction(h, FT_CLRDTR));
    EXPECT_FALSE(chip.dtr);
    EXPECT_TRUE(chip.rts);
    ASSERT_TRUE(backend.escapeCommFunction(h, FT_CLRRTS));
    EXPECT_FALSE(chip.rts);

    EXPECT_FALSE(backend.escapeCommFunction(h, 8)); // break is not offered
    EXPECT_EQ(backend.getLastError(h), kErrorInvalidParameter);
}

TEST_F(FtdiBackendTest, TheRestAnswerForALiveHandle)
{
    fake::Device &dev = usb.plug("KX1001");
    FT_HANDLE h = openUnit(dev);

    // Buffer sizes and the event mask are accepted for a live handle.
    EXPECT_TRUE(backend.setupComm(h, 4096, 4096));
    EXPECT_TRUE(backend.setCommMask(h, FT_EV_RXCHAR));
    DWORD errors = 77;
    // The status is optional; errors comes back 0.
    EXPECT_TRUE(backend.clearCommError(h, &errors, nullptr));
    EXPECT_EQ(errors, 0u);
    FTCOMSTAT status;
    std::memset(&status, 0x5A, sizeof status);
    // A status given is zeroed; the 0x5A fill shows the fields were written.
    EXPECT_TRUE(backend.clearCommError(h, &errors, &status));
    EXPECT_EQ(status.cbInQue, 0u);
    EXPECT_EQ(status.fFlags, 0u);
    // Null blocks are refused by both time-out calls and by the state read.
    EXPECT_FALSE(backend.getCommTimeouts(h, nullptr));
    EXPECT_FALSE(backend.setCommTimeouts(h, nullptr));
    EXPECT_FALSE(backend.getCommState(h, nullptr));
}

} // namespace
