// The shipped kx40-d2xx-ftdi library through the real libftdi1 and libusb on
// an emulated USB bus: what reaches the chip (its vendor requests, the
// divisor and framing of every character the host sends) and what the unit
// behind it did.

#include "IspLoader.h"
#include "KxuPack.h"
#include "full_firmware.h"
#include "SerialLink.h"
#include "UnitConfig.h"
#include "UnitSession.h"
#include "d2xx.h"
#include "usb_emu.h"
#include "usb_update.h"

#include <ftdi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

using namespace kx40;
using usbemu::Bus;
using usbemu::Chip;
using usbemu::ChipEvent;

namespace {

constexpr DWORD kOpenFlags = FT_FILE_ATTRIBUTE_NORMAL | FT_OPEN_BY_SERIAL_NUMBER;
constexpr uint8_t kSetBaudRate = 0x03, kSetData = 0x04, kSetEventChar = 0x06,
                  kSetLatencyTimer = 0x09;

std::vector<FT_DEVICE_LIST_INFO_NODE> deviceList()
{
    DWORD n = 0;
    EXPECT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(n);
    DWORD got = 0;
    EXPECT_EQ(FT_GetDeviceInfoList(nodes.data(), &got), FT_OK);
    nodes.resize(got);
    return nodes;
}

FT_HANDLE openSerial(const char *serial)
{
    return FT_W32_CreateFile(serial, FT_GENERIC_READ | FT_GENERIC_WRITE, 0, nullptr,
                             FT_OPEN_EXISTING, kOpenFlags, nullptr);
}

double msSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
        .count();
}

// Every character the host sent went out at 38400 baud with the framing of
// the unit's state: 8N2 for the bootloader, 8E1 otherwise.
void expectLineRight(const Chip &chip, const sim::Framing &framing)
{
    const auto chars = chip.lineChars();
    EXPECT_FALSE(chars.empty());
    for (size_t i = 0; i < chars.size(); ++i) {
        SCOPED_TRACE("character " + std::to_string(i) + " '" + char(chars[i].c) + "'");
        EXPECT_NEAR(chars[i].baud, 38400, 38400 * 0.03);
        EXPECT_TRUE(chars[i].framing == framing);
    }
    EXPECT_EQ(chip.lostCharacters(), 0);
}

// ---------------------------------------------------------------------------

TEST(UsbList, ConvertersWithTheirStringsLastPluggedFirst)
{
    Bus bus;
    bus.add({.serial = "KX4U0001"});
    bus.add({.product = 0x6001, .description = "USB Serial Converter", .serial = "FT5XK2QJ",
             .withUnit = false});
    bus.add({.serial = "KX4U0003", .stringsReadable = false});
    bus.add({.description = "KX40 bench", .serial = "KX4U0004"});

    for (int round = 0; round < 2; ++round) { // each look starts afresh
        const auto nodes = deviceList();
        ASSERT_EQ(nodes.size(), 4u);
        struct Row {
            DWORD id;
            const char *serial;
            const char *description;
        };
        const Row expected[] = {
            {0x04038B2D, "KX4U0004", "KX40 bench"},
            {0x04038B2D, "", ""}, // its strings cannot be read: listed all the same
            {0x04036001, "FT5XK2QJ", "USB Serial Converter"},
            {0x04038B2D, "KX4U0001", "KX40"},
        };
        for (size_t i = 0; i < nodes.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(nodes[i].ID, expected[i].id);
            EXPECT_STREQ(nodes[i].SerialNumber, expected[i].serial);
            EXPECT_STREQ(nodes[i].Description, expected[i].description);
            EXPECT_EQ(nodes[i].Type, 5u); // FT232R
            EXPECT_EQ(nodes[i].Flags, 0u);
        }
    }
}

TEST(UsbOpen, BySerialNumberOpensThatConverterAndSetsItUp)
{
    Bus bus;
    Chip &first = bus.add({.serial = "KX4U0001"});
    Chip &second = bus.add({.serial = "KX4U0002"});
    bus.add({.serial = "KX4U0003", .stringsReadable = false});

    // No converter has these; the one with unreadable strings cannot be named.
    for (const char *serial : {"KX4U0009", "", "KX4U000"}) {
        SCOPED_TRACE(serial);
        EXPECT_EQ(openSerial(serial), FT_W32_INVALID_HANDLE);
    }

    FT_HANDLE h = openSerial("KX4U0001");
    ASSERT_NE(h, FT_W32_INVALID_HANDLE);
    EXPECT_EQ(openSerial("KX4U0001"), FT_W32_INVALID_HANDLE); // one handle per converter
    EXPECT_EQ(first.latencyMs(), 2);
    const auto nodes = deviceList();
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[2].Flags, DWORD(FT_FLAGS_OPENED));
    EXPECT_EQ(nodes[2].ftHandle, h);

    // The fresh handle's line: 9600 baud 8N1, written to the chip at open;
    // before its framing the event character: LF, enabled (bit 8), on
    // interface A.
    bool baud = false, data = false;
    int eventChars = 0;
    for (const ChipEvent &e : first.events()) {
        if (e.kind != ChipEvent::Control || e.requestType != 0x40)
            continue;
        if (e.request == kSetEventChar) {
            ++eventChars;
            EXPECT_EQ(e.value, 0x010A);
            EXPECT_EQ(e.index, 1);
            EXPECT_FALSE(data);
        }
        if (e.request == kSetBaudRate) {
            baud = true;
            EXPECT_NEAR(usbemu::decodeBaud(e.value, e.index), 9600, 9600 * 0.03);
        }
        if (e.request == kSetData) {
            data = true;
            EXPECT_EQ(e.value, 0x0008); // 8 bits, no parity, one stop bit
        }
        if (e.request == kSetLatencyTimer) {
            EXPECT_EQ(e.value, 2);
        }
    }
    EXPECT_TRUE(baud && data);
    EXPECT_EQ(eventChars, 1);
    EXPECT_EQ(first.eventChar(), 0x0A);
    EXPECT_EQ(second.eventChar(), -1); // not opened: as it powered up

    DWORD written = 0;
    EXPECT_TRUE(FT_W32_WriteFile(h, "abc", 3, &written, nullptr));
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(first.hostSent(), "abc");
    EXPECT_EQ(second.hostSent(), "");
    EXPECT_TRUE(FT_W32_CloseHandle(h));
}

// The divisor is what the line runs at: also while CBUS bit-bang is on,
// where libftdi would take any rate for a bit-bang clock.
TEST(UsbLine, EveryCharacterGoesOutAt38400InEveryBitMode)
{
    Bus bus;
    Chip &chip = bus.add({.serial = "KX4U0001"});
    FT_HANDLE h = openSerial("KX4U0001");
    ASSERT_NE(h, FT_W32_INVALID_HANDLE);

    struct Case {
        const char *name;
        UCHAR mask, mode;
        uint8_t parity, stopBits;
    };
    const Case cases[] = {
        {"bit-bang off, 8E1", 0x00, FT_BITMODE_RESET, FT_EVENPARITY, FT_ONESTOPBIT},
        {"CBUS bit-bang, no line driven, 8E1", 0x00, FT_BITMODE_CBUS_BITBANG, FT_EVENPARITY,
         FT_ONESTOPBIT},
        {"CBUS bit-bang, line 2 low, 8N2", 0x40, FT_BITMODE_CBUS_BITBANG, FT_NOPARITY,
         FT_TWOSTOPBITS},
        {"bit-bang off again, 8N2", 0x00, FT_BITMODE_RESET, FT_NOPARITY, FT_TWOSTOPBITS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        chip.clearEvents();
        ASSERT_EQ(FT_SetBitMode(h, c.mask, c.mode), FT_OK);
        FTDCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(FT_W32_GetCommState(h, &dcb));
        dcb.BaudRate = 38400;
        dcb.ByteSize = 8;
        dcb.Parity = c.parity;
        dcb.StopBits = c.stopBits;
        dcb.fParity = c.parity != FT_NOPARITY;
        ASSERT_TRUE(FT_W32_SetCommState(h, &dcb));
        DWORD written = 0;
        ASSERT_TRUE(FT_W32_WriteFile(h, ":0100", 5, &written, nullptr));
        expectLineRight(chip, {38400, 8, c.parity, c.stopBits});
        EXPECT_EQ(chip.bitModes(), (std::vector<std::pair<uint8_t, uint8_t>>{{c.mask, c.mode}}));
    }
    EXPECT_TRUE(FT_W32_CloseHandle(h));
}

// The bootloader hears only 8N2 at 38400: a "U" sent any other way is lost.
TEST(UsbLine, ACharacterSentWithOtherSettingsIsLost)
{
    Bus bus;
    Chip &chip = bus.add({.serial = "KX4U0001"});
    FT_HANDLE h = openSerial("KX4U0001");
    ASSERT_NE(h, FT_W32_INVALID_HANDLE);
    FTTIMEOUTS timeouts{0, 0, 30, 0, 100};
    ASSERT_TRUE(FT_W32_SetCommTimeouts(h, &timeouts));
    // Reset with line 2 low, let go: the bootloader starts.
    for (UCHAR mask : {0x22, 0x62, 0x40})
        ASSERT_EQ(FT_SetBitMode(h, mask, FT_BITMODE_CBUS_BITBANG), FT_OK);
    ASSERT_EQ(FT_SetBitMode(h, 0, FT_BITMODE_RESET), FT_OK);
    ASSERT_EQ(chip.unit()->state(), sim::UnitState::Bootloader);
    std::this_thread::sleep_for(std::chrono::milliseconds(chip.unit()->bootMs + 5));

    struct Case {
        const char *name;
        DWORD baud;
        uint8_t parity, stopBits;
        std::string answer;
    };
    const Case cases[] = {
        {"8E1 at 38400", 38400, FT_EVENPARITY, FT_ONESTOPBIT, ""},
        {"8N2 at 19200", 19200, FT_NOPARITY, FT_TWOSTOPBITS, ""},
        {"8N2 at 38400", 38400, FT_NOPARITY, FT_TWOSTOPBITS, "U"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FTDCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(FT_W32_GetCommState(h, &dcb));
        dcb.BaudRate = c.baud;
        dcb.Parity = c.parity;
        dcb.StopBits = c.stopBits;
        dcb.fParity = c.parity != FT_NOPARITY;
        ASSERT_TRUE(FT_W32_SetCommState(h, &dcb));
        DWORD n = 0;
        ASSERT_TRUE(FT_W32_WriteFile(h, "U", 1, &n, nullptr));
        char got[4] = {};
        ASSERT_TRUE(FT_W32_ReadFile(h, got, 1, &n, nullptr));
        EXPECT_EQ(std::string(got, n), c.answer);
    }
    EXPECT_TRUE(chip.unit()->synced());
    EXPECT_TRUE(FT_W32_CloseHandle(h));
}

// What libftdi reads of the chip itself: its EEPROM words (FT_ReadEE reads
// word 0x0A for the CBUS functions) and the CBUS pins.
TEST(UsbChip, AnswersEepromAndPinReads)
{
    Bus bus;
    bus.add({.serial = "KX4U0001", .cbusFunctions = 0x1AAA});
    ftdi_context *ctx = ftdi_new();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(ftdi_usb_open_desc(ctx, usbemu::kVendor, usbemu::kKx40Product, nullptr, "KX4U0001"),
              0) << ftdi_get_error_string(ctx);
    const std::pair<int, unsigned short> words[] = {
        {0x01, 0x0403}, {0x02, 0x8B2D}, {0x0A, 0x1AAA}, {0x0B, 0x0001}};
    for (const auto &[address, value] : words) {
        SCOPED_TRACE(address);
        unsigned short w = 0;
        EXPECT_EQ(ftdi_read_eeprom_location(ctx, address, &w), 0);
        EXPECT_EQ(w, value);
    }
    // Line 2 driven low, the others not driven (they read high).
    ASSERT_EQ(ftdi_set_bitmode(ctx, 0x40, BITMODE_CBUS), 0);
    unsigned char pins = 0;
    EXPECT_EQ(ftdi_read_pins(ctx, &pins), 0);
    EXPECT_EQ(pins, 0x0B);
    ftdi_usb_close(ctx);
    ftdi_free(ctx);
}

// Bit-bang reaches a CBUS pin only when the EEPROM makes it an I/O pin: the
// reset line (CBUS1) holds the controller in reset only then.
TEST(UsbChip, CbusBitbangNeedsThePinsConfiguredAsIo)
{
    struct Case {
        uint16_t functions;
        sim::UnitState expected;
    };
    const Case cases[] = {
        {0xAAAA, sim::UnitState::Reset},       // all I/O, as the maker sets them
        {0x1A1A, sim::UnitState::Application}, // CBUS1 as TXLED: the reset never arrives
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.functions);
        Bus bus;
        Chip &chip = bus.add({.serial = "KX4U0001", .cbusFunctions = c.functions});
        FT_HANDLE h = openSerial("KX4U0001");
        ASSERT_NE(h, FT_W32_INVALID_HANDLE);
        ASSERT_EQ(FT_SetBitMode(h, 0x22, FT_BITMODE_CBUS_BITBANG), FT_OK); // line 1 high
        EXPECT_EQ(chip.unit()->state(), c.expected);
        // What `kx40 check` reads to tell the two apart.
        WORD word = 0;
        EXPECT_EQ(FT_ReadEE(h, FT_EE_CBUS_WORD, &word), FT_OK);
        EXPECT_EQ(word, c.functions);
        EXPECT_EQ(FT_ReadEE(h, 0x40, &word), FT_INVALID_PARAMETER);
        EXPECT_TRUE(FT_W32_CloseHandle(h));
    }
}

// The chip model holds short data until its latency timer runs out, unless
// the event character comes in: then it sends at once.  With the longest
// timer (255 ms) a bootloader reply that ends in LF comes in line time with
// LF as the event character, and a timer period later without.
TEST(UsbChip, TheEventCharacterSendsHeldDataAtOnce)
{
    Bus bus({.lineTiming = true, .latencyTimer = true});
    Chip &chip = bus.add({.serial = "KX4U0001"});
    ftdi_context *ctx = ftdi_new();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(ftdi_usb_open_desc(ctx, usbemu::kVendor, usbemu::kKx40Product, nullptr, "KX4U0001"),
              0) << ftdi_get_error_string(ctx);
    ASSERT_EQ(ftdi_set_latency_timer(ctx, 255), 0);
    ASSERT_EQ(ftdi_set_baudrate(ctx, 38400), 0);
    ASSERT_EQ(ftdi_set_line_property(ctx, BITS_8, STOP_BIT_2, NONE), 0);
    for (unsigned char mask : {0x22, 0x62, 0x40}) // reset with line 2 low, let go
        ASSERT_EQ(ftdi_set_bitmode(ctx, mask, BITMODE_CBUS), 0);
    ASSERT_EQ(chip.unit()->state(), sim::UnitState::Bootloader);
    std::this_thread::sleep_for(std::chrono::milliseconds(chip.unit()->bootMs + 5));

    // Reads until `want` bytes came; the time from the write on.
    auto exchange = [&](const std::string &out, size_t want, std::string &in) {
        unsigned char buf[64];
        // An empty read first: it ends as the chip's timer runs out, which
        // then starts afresh.
        EXPECT_EQ(ftdi_read_data(ctx, buf, sizeof buf), 0);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(ftdi_write_data(ctx, reinterpret_cast<const unsigned char *>(out.data()),
                                  int(out.size())),
                  int(out.size()));
        in.clear();
        while (in.size() < want && msSince(t0) < 2000) {
            const int n = ftdi_read_data(ctx, buf, int(std::min(sizeof buf, want - in.size())));
            if (n < 0)
                break;
            in.append(reinterpret_cast<char *>(buf), size_t(n));
        }
        return msSince(t0);
    };
    std::string in;
    ASSERT_GE(exchange("U", 1, in), 200.0); // no LF: held
    ASSERT_EQ(in, "U");

    // 15 bytes from address 0: the echo, then CR LF "0000=" 30 digits CR LF.
    const std::string record = ":050000040000000E02E7";
    const size_t want = record.size() + 39;
    struct Case {
        bool eventChar;
        bool held;
    };
    for (const Case c : {Case{true, false}, Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(c.eventChar);
        ASSERT_EQ(ftdi_set_event_char(ctx, '\n', c.eventChar), 0);
        EXPECT_EQ(chip.eventChar(), c.eventChar ? 0x0A : -1);
        const double ms = exchange(record, want, in);
        ASSERT_EQ(in.size(), want);
        EXPECT_EQ(in.substr(0, record.size() + 7), record + "\r\n0000=");
        EXPECT_EQ(in.substr(want - 2), "\r\n");
        // 61 character times of line (17.5 ms) either way.
        EXPECT_GE(ms, 17.0);
        if (c.held)
            EXPECT_GE(ms, 200.0);
        else
            EXPECT_LT(ms, 200.0);
    }
    ftdi_usb_close(ctx);
    ftdi_free(ctx);
}

// ---------------------------------------------------------------------------
// The tool's own code on the real library

class UsbSession : public ::testing::Test {
protected:
    static constexpr const char *kSerial = "KX4U0001";

    void SetUp() override
    {
        chip = &bus.add({.serial = kSerial});
        unit = chip->unit();
        unit->fillEeprom({0x48, 0x00, 0x00, 0x00, 0x01, 12, 1, 0, 23, 33, 43, 52, 23, 32, 49, 3});
    }

    // As the main window opens the selected unit.
    void open() { ASSERT_TRUE(session.open(kSerial)); }

    Bus bus;
    Chip *chip = nullptr;
    sim::Unit *unit = nullptr;
    CUnitSession session;
    CSerialLink &link = session.link();
    CUnitConfig &config = session.config();
};

TEST_F(UsbSession, ConfigureChangeASettingAndDisconnect)
{
    open();
    chip->clearEvents();
    ASSERT_TRUE(config.loader.enterBootloader());
    EXPECT_EQ(unit->state(), sim::UnitState::Bootloader);
    ASSERT_TRUE(config.readImage()) << config.loader.lastError();
    EXPECT_EQ(config.image[0], 0x48);
    EXPECT_EQ(config.image[15], 3);

    config.image[5] = 13;
    ASSERT_TRUE(config.writeByte(5, 13)) << config.loader.lastError();
    EXPECT_EQ(unit->eeprom[5], 13);
    EXPECT_EQ(unit->eepromWrites, 1);

    EXPECT_TRUE(config.loader.leaveBootloader());
    EXPECT_EQ(unit->state(), sim::UnitState::Application);
    EXPECT_TRUE(link.closeIfOpen());

    // On the wire: the reset pattern, bit-bang off, then only bootloader
    // traffic, every character 8N2 at 38400; leaving releases the lines.
    const std::vector<std::pair<uint8_t, uint8_t>> modes = chip->bitModes();
    const std::vector<std::pair<uint8_t, uint8_t>> expected = {
        {0x22, 0x20}, {0x62, 0x20}, {0x72, 0x20}, {0x70, 0x20}, {0x60, 0x20}, {0x40, 0x20},
        {0x00, 0x00}, {0x40, 0x20}, {0x40, 0x20}, {0x00, 0x20}};
    EXPECT_EQ(modes, expected);
    EXPECT_EQ(chip->hostSent(), "U"
                                ":050000040000000F02E6"
                                ":01000507" "0DE6"
                                ":0400000303010000F5");
    expectLineRight(*chip, sim::kFraming8N2);
}

// A firmware file that fills every block, as the packer makes it.
std::vector<uint8_t> fullFirmware(std::vector<uint8_t> &flash)
{
    std::vector<uint8_t> file;
    std::string why;
    EXPECT_TRUE(kx40::testdata::fullFirmware(flash, file, why)) << why;
    return file;
}

TEST_F(UsbSession, WholeUpdate)
{
    std::vector<uint8_t> flash;
    const std::vector<uint8_t> file = fullFirmware(flash);
    std::fill(unit->flash.begin(), unit->flash.end(), uint8_t(0x11));
    open();
    chip->clearEvents();

    std::string why;
    ASSERT_TRUE(usbemu::runUpdate(session, file, why)) << why;
    EXPECT_TRUE(std::equal(flash.begin(), flash.end(), unit->flash.begin()));
    EXPECT_EQ(unit->bsb, 0);
    EXPECT_EQ(unit->bljb, 0);
    EXPECT_EQ(unit->state(), sim::UnitState::Application);
    expectLineRight(*chip, sim::kFraming8N2);

    // The link stays open after an update; the next Configure uses it as it is.
    chip->clearEvents();
    ASSERT_TRUE(config.loader.enterBootloader());
    ASSERT_TRUE(config.readImage()) << config.loader.lastError();
    EXPECT_TRUE(config.loader.leaveBootloader());
    EXPECT_TRUE(link.closeIfOpen());
    expectLineRight(*chip, sim::kFraming8N2);
}

// Pulled out as a flash record's type arrives: the update ends with a clear
// error at once, and the handle answers every later call with failure.
TEST_F(UsbSession, UnpluggedInTheMiddleOfARecord)
{
    std::vector<uint8_t> flash;
    const std::vector<uint8_t> file = fullFirmware(flash);
    unit->faults.push_back({sim::UnitFaultKind::Unplug, 0x00, -1, 3});
    open();

    const auto t0 = std::chrono::steady_clock::now();
    std::string why;
    EXPECT_FALSE(usbemu::runUpdate(session, file, why));
    EXPECT_LT(msSince(t0), 3000);
    EXPECT_EQ(why, "Communication error while programming Flash:\nThe USB converter has left the bus");
    EXPECT_FALSE(chip->plugged());
    EXPECT_FALSE(config.loader.isConnected());
    EXPECT_TRUE(deviceList().empty());

    // Every later use fails at once.
    const auto t1 = std::chrono::steady_clock::now();
    uint8_t b = 0;
    EXPECT_FALSE(link.write("U", 1));
    EXPECT_EQ(link.read(&b, 1), 0u);
    EXPECT_FALSE(link.setParity(nullptr, 1));
    EXPECT_FALSE(link.setBitMode(0x40, 0x20));
    EXPECT_LT(msSince(t1), 100);
    EXPECT_TRUE(link.closeIfOpen());
}

TEST(UsbUnplug, EveryCallOnTheHandleFailsAtOnceWithDeviceNotConnected)
{
    Bus bus;
    Chip &chip = bus.add({.serial = "KX4U0001"});
    FT_HANDLE h = openSerial("KX4U0001");
    ASSERT_NE(h, FT_W32_INVALID_HANDLE);
    FTTIMEOUTS timeouts{0, 0, 100, 0, 100};
    ASSERT_TRUE(FT_W32_SetCommTimeouts(h, &timeouts));
    DWORD n = 0;
    ASSERT_TRUE(FT_W32_WriteFile(h, ":10000000", 9, &n, nullptr));
    bus.unplug(chip); // half a record out

    const auto t0 = std::chrono::steady_clock::now();
    char buf[16];
    FTDCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(FT_W32_GetCommState(h, &dcb));
    struct Call {
        const char *name;
        std::function<bool()> fails;
    };
    const Call calls[] = {
        {"WriteFile", [&] { return !FT_W32_WriteFile(h, "0102", 4, &n, nullptr); }},
        {"ReadFile", [&] { return !FT_W32_ReadFile(h, buf, 4, &n, nullptr) && n == 0; }},
        {"SetCommState", [&] { return !FT_W32_SetCommState(h, &dcb); }},
        {"SetBitMode", [&] { return FT_SetBitMode(h, 0x40, 0x20) != FT_OK; }},
        {"Purge", [&] { return FT_Purge(h, FT_PURGE_RX | FT_PURGE_TX) != FT_OK; }},
        {"PurgeComm", [&] { return !FT_W32_PurgeComm(h, 15); }},
        {"EscapeCommFunction", [&] { return !FT_W32_EscapeCommFunction(h, FT_SETDTR); }},
    };
    for (const Call &c : calls) {
        SCOPED_TRACE(c.name);
        const auto t = std::chrono::steady_clock::now();
        EXPECT_TRUE(c.fails());
        EXPECT_LT(msSince(t), 50);
        EXPECT_EQ(FT_W32_GetLastError(h), DWORD(FT_ERROR_DEVICE_NOT_CONNECTED));
    }
    EXPECT_LT(msSince(t0), 200);
    EXPECT_EQ(openSerial("KX4U0001"), FT_W32_INVALID_HANDLE);
    EXPECT_TRUE(FT_W32_CloseHandle(h));
}

} // namespace
