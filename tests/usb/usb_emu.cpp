/*
 * Emulates an FT232R-style USB serial converter on a umockdev testbed, so that libusb-based host
 * code reaches a simulated unit through usbfs ioctls. Bus owns the testbed, the hubs and one ioctl
 * handler node per attach; each handler decodes URBs and passes control transfers, bulk OUT data
 * and bulk IN reads to the Chip. Chip keeps the converter's line settings, latency timer and
 * receive FIFO, hands each host character to the unit through UnitWire with its arrival time and
 * framing, and pumps the unit's answers back in as they reach the pin. The transfer methods run
 * under the bus mutex, which onIoctl takes around each request, while the public getters take it
 * themselves. Each chip logs what passed as ChipEvents, which transcriptOf turns into an FT_ call
 * transcript.
 */
#include "usb_emu.h"

#include "unit_wire.h"

#include <umockdev.h>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <dlfcn.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

namespace kx40::usbemu {

namespace {

// Rate of the unit's serial line; host characters whose rate is not snapped to this one are
// counted in m_lost.
constexpr uint32_t kLineBaud = 38400;
constexpr double kBaudTolerance = 0.03; // a UART still samples right within 3 %
constexpr size_t kPacketSize = 64;      // bulk IN packet: 2 status bytes + 62 data
constexpr size_t kPacketData = kPacketSize - 2;
constexpr uint8_t kModemStatus = 0x01 | 0x10 | 0x20; // CTS and DSR up
constexpr uint8_t kLineStatus = 0x60;                // transmitter empty

// Vendor requests as libftdi sends them.
enum : uint8_t {
    kReset = 0x00,
    kModemCtrl = 0x01,
    kSetFlowCtrl = 0x02,
    kSetBaudRate = 0x03,
    kSetData = 0x04,
    kPollModemStatus = 0x05,
    kSetEventChar = 0x06,
    kSetErrorChar = 0x07,
    kSetLatencyTimer = 0x09,
    kGetLatencyTimer = 0x0A,
    kSetBitmode = 0x0B,
    kReadPins = 0x0C,
    kReadEeprom = 0x90,
};
constexpr uint16_t kPurgeHostTx = 1; // the chip's buffer of data from the host
constexpr uint16_t kPurgeHostRx = 2; // the chip's buffer of data for the host
constexpr uint8_t kModeCbusBitbang = 0x20;
// Longest time a reap that finds only held IN transfers sleeps before answering EAGAIN, so other
// requests waiting on the bus mutex wait at most this long.
constexpr std::chrono::microseconds kIdlePoll{250};

// umockdev's preload library must provide open() for the testbed to be seen.
bool preloaded()
{
    // dladdr names the shared object that this process's open() resolves to; with the preload
    // library loaded first, that file name contains libumockdev-preload.
    Dl_info info{};
    return dladdr(reinterpret_cast<void *>(&::open), &info) && info.dli_fname &&
           std::strstr(info.dli_fname, "libumockdev-preload") != nullptr;
}

int64_t steadyNs()
{
    using namespace std::chrono;
    // Monotonic nanoseconds; Bus::nowNs subtracts the bus's epoch so chip times start near zero.
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// FT232R descriptors: one interface, bulk IN 0x81 and OUT 0x02 of 64 bytes.
std::vector<uint8_t> deviceDescriptor(uint16_t product)
{
    // The product ID goes in low byte first; every other byte is fixed.
    return {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x03, 0x04,
            uint8_t(product), uint8_t(product >> 8), 0x00, 0x06, 0x01, 0x02, 0x03, 0x01};
}

const std::vector<uint8_t> kConfigDescriptor = {
    0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0xA0, 0x2D,       // configuration
    0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0x02,       // interface
    0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00,                   // bulk IN
    0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00,                   // bulk OUT
};

std::vector<uint8_t> stringDescriptor(const std::string &s)
{
    // A length byte of 2 plus two per character, then 0x03, then each char as a 16-bit
    // little-endian unit with a zero high byte, so "AB" gives {6, 3, 'A', 0, 'B', 0}.
    std::vector<uint8_t> d{uint8_t(2 + 2 * s.size()), 0x03};
    for (char c : s) {
        d.push_back(uint8_t(c));
        d.push_back(0);
    }
    return d;
}

// Two lowercase hex digits per byte with no separators, {0x0a, 0xff} giving "0aff", the form
// recordText writes on its H: line.
std::string hex(const std::vector<uint8_t> &bytes)
{
    std::string out;
    char b[3];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02x", v);
        out += b;
    }
    return out;
}

// A hub's descriptors: class 09, one interface with its interrupt endpoint.
std::vector<uint8_t> hubDescriptors(uint16_t vendor, uint16_t product)
{
    // Vendor and product go in low byte first; all descriptors follow back to back in one vector,
    // as recordText writes them on a single H: line.
    return {0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40, uint8_t(vendor), uint8_t(vendor >> 8),
            uint8_t(product), uint8_t(product >> 8), 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
            0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xE0, 0x00,  // configuration
            0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,  // interface
            0x07, 0x05, 0x81, 0x03, 0x01, 0x00, 0x0C};             // interrupt IN
}

// The kernel's name of the device `levels` ports down from bus `bus`'s root
// hub: "usb1" for the root hub, "1-1", "1-1.4".
std::string sysName(int bus, const std::vector<uint8_t> &path, size_t levels)
{
    // With bus 1 and path {1, 4}: levels 0 gives "usb1", 1 gives "1-1", 2 gives "1-1.4"; `levels`
    // must not exceed path.size().
    if (levels == 0)
        return "usb" + std::to_string(bus);
    std::string name = std::to_string(bus);
    for (size_t i = 0; i < levels; ++i)
        name.append(1, i ? '.' : '-').append(std::to_string(path[i]));
    return name;
}

// Its place in sysfs: every hub on the way is a directory above it.
std::string sysPath(int bus, const std::vector<uint8_t> &path, size_t levels)
{
    // Includes every level from the root hub down, so bus 1, path {1, 4}, levels 2 gives
    // "/devices/usb1/1-1/1-1.4".
    std::string p = "/devices";
    for (size_t i = 0; i <= levels; ++i)
        p.append(1, '/').append(sysName(bus, path, i));
    return p;
}

std::string threeDigits(int n)
{
    char b[8];
    // Zero-padded to three digits for the /dev/bus/usb names: 5 gives "005".
    std::snprintf(b, sizeof b, "%03d", n);
    return b;
}

std::string fourHex(uint16_t n)
{
    // Four lowercase hex digits, as idVendor and idProduct are written in the record: 0x2a gives
    // "002a".
    char b[8];
    std::snprintf(b, sizeof b, "%04x", n);
    return b;
}

// Everything recordText needs to describe one device, converter or hub.
struct DeviceRecord {
    int bus = 0;
    std::vector<uint8_t> path; // the ports from the root hub down; empty: the root hub
    int address = 0;
    uint16_t vendor = 0, product = 0;
    std::string serial; // empty: none
    std::vector<uint8_t> descriptors;
};

// A USB device as umockdev takes it from text: what udev and libusb's sysfs
// reading need (bus number, address, devpath, descriptors, the device node).
std::string recordText(const DeviceRecord &d)
{
    const std::string bus3 = threeDigits(d.bus), dev3 = threeDigits(d.address);
    // devpath is the port chain joined by dots, {1, 4} giving "1.4", and "0" for a root hub with
    // an empty path.
    std::string devpath = "0";
    if (!d.path.empty()) {
        devpath.clear();
        for (size_t i = 0; i < d.path.size(); ++i)
            devpath.append(i ? "." : "").append(std::to_string(d.path[i]));
    }
    std::string r;
    r.append("P: ").append(sysPath(d.bus, d.path, d.path.size())).append("\n");
    r.append("N: bus/usb/").append(bus3).append("/").append(dev3).append("\n");
    r.append("E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n");
    r.append("E: BUSNUM=").append(bus3).append("\n");
    r.append("E: DEVNUM=").append(dev3).append("\n");
    r.append("E: DEVNAME=/dev/bus/usb/").append(bus3).append("/").append(dev3).append("\n");
    // A: values end with an escaped \n, the way sysfs attribute files end, while the E: properties
    // above take none.
    r.append("A: busnum=").append(std::to_string(d.bus)).append("\\n\n");
    r.append("A: devnum=").append(std::to_string(d.address)).append("\\n\n");
    r.append("A: devpath=").append(devpath).append("\\n\n");
    r.append("A: bConfigurationValue=1\\n\nA: speed=12\\n\n");
    r.append("A: idVendor=").append(fourHex(d.vendor)).append("\\n\n");
    r.append("A: idProduct=").append(fourHex(d.product)).append("\\n\n");
    // With no serial the attribute is left out altogether rather than written empty.
    if (!d.serial.empty())
        r.append("A: serial=").append(d.serial).append("\\n\n");
    r.append("H: descriptors=").append(hex(d.descriptors)).append("\n");
    return r;
}

// The FT232R EEPROM as the maker leaves it: vendor, product, CBUS functions.
std::array<uint16_t, 64> eepromImage(const ChipConfig &c)
{
    // Image of 64 16-bit words; any word not set here stays zero.
    std::array<uint16_t, 64> e{};
    e[0x01] = kVendor;
    e[0x02] = c.product;
    e[0x03] = 0x0600;
    e[0x04] = 0x2DA0; // bus powered, 90 mA
    e[0x0A] = c.cbusFunctions;
    e[0x0B] = 0x0001; // CBUS4: PWREN
    // Checksum over words 0 to 0x3E: start at 0xAAAA, XOR each word in and rotate left by one bit
    // after each, then store the result in the last word, 0x3F.
    uint16_t sum = 0xAAAA;
    for (size_t i = 0; i < 0x3F; ++i) {
        sum ^= e[i];
        sum = uint16_t(sum << 1 | sum >> 15);
    }
    e[0x3F] = sum;
    return e;
}

} // namespace

uint32_t decodeBaud(uint16_t value, uint16_t index)
{
    // 3 MHz / (n + fraction); the fraction's three bits are spread over
    // value bits 15..14 and index bit 0, in the chip's own order.
    static constexpr int kEighths[8] = {0, 4, 2, 1, 3, 5, 6, 7};
    const uint32_t n = value & 0x3FFF;
    const int code = (value >> 14) | ((index & 1) << 2);
    // Divisors 0 and 1 with no fraction are special cases giving 3 and 2 MHz instead of following
    // the formula.
    if (n == 0 && code == 0)
        return 3000000;
    if (n == 1 && code == 0)
        return 2000000;
    // 24 MHz over the divisor in eighths equals 3 MHz over the divisor, rounded to nearest by
    // adding half the divisor first. The power-on value 0x4138 with index 0 gives n = 312, code 1,
    // eighths 312 * 8 + 4 = 2500, and 24000000 / 2500 = 9600.
    const uint32_t eighths = n * 8 + uint32_t(kEighths[code]);
    return eighths ? uint32_t((24000000ull + eighths / 2) / eighths) : 0;
}

// ---------------------------------------------------------------------------
// The chip

Chip::Chip(Bus &bus, const ChipConfig &config, int busNumber, std::vector<uint8_t> path)
    : m_bus(bus), m_config(config), m_busNumber(busNumber), m_path(std::move(path)),
      m_eeprom(eepromImage(config))
{
    // Divisor of 9600 baud until the host says otherwise.
    m_divisorValue = 0x4138;
    // With a unit, the bench gets a new unit under the chip's serial, the chip keeps that unit and
    // the converter the bench finds under the same serial, and UnitWire holds the unit's output
    // until pumpUnit takes it.
    if (config.withUnit) {
        sim::Bench &bench = sim::Bench::instance();
        sim::Unit &unit = bench.addUnit(config.serial, config.description);
        m_conv = bench.find(config.serial);
        m_unit = &unit;
        sim::UnitWire::attach(*m_conv);
        if (!bus.timing().lineTiming) {
            // As fast as the host can go: the unit's work takes no time.
            unit.eraseMs = unit.flashBlockMs = unit.eepromByteMs = unit.fuseMs = 0;
            unit.startAppMs = 0;
        }
    }
}

Chip::~Chip() = default;

std::string Chip::port() const
{
    // The same name the kernel gives the device, such as "1-1.4"; Bus::add compares these names to
    // find free ports.
    return sysName(m_busNumber, m_path, m_path.size());
}

std::string Chip::devnode() const
{
    // Built from the current address, so every replug gives the chip a new device node.
    return "/dev/bus/usb/" + threeDigits(m_busNumber) + "/" + threeDigits(m_address);
}

std::string Chip::syspath() const
{
    return "/sys" + sysPath(m_busNumber, m_path, m_path.size());
}

void Chip::powerUp(int address)
{
    // Puts the chip in its power-on state at a new bus address; Bus::add and Bus::replug call it
    // with the bus mutex held. The event log, line characters and lost count are kept, so a test
    // still sees what happened across a replug.
    m_address = address;
    m_plugged = true;
    m_divisorValue = 0x4138;
    m_divisorIndex = 0;
    m_dataBits = 8;
    m_parity = m_stopBits = 0;
    m_dtr = m_rts = false;
    m_latency = 16;
    m_eventCharOn = false;
    m_eventChar = 0;
    m_bitmodeMask = m_bitmode = 0;
    // Characters the unit sent before the power cycle are dropped together with their arrival
    // times; the two deques always stay the same length.
    m_rxFifo.clear();
    m_rxArrival.clear();
    m_lastInPacketNs = m_hostTxFreeNs = 0;
}

// Decodes the current divisor into the host's framing. A rate within 3 % of kLineBaud counts as
// exactly that rate, since a UART would still read it; 9600 baud gives off = -0.75 and stays 9600.
sim::Framing Chip::hostFraming(uint32_t *baudOut) const
{
    const uint32_t baud = decodeBaud(m_divisorValue, m_divisorIndex);
    if (baudOut)
        *baudOut = baud;
    const double off = double(baud) / kLineBaud - 1.0;
    sim::Framing f;
    f.baud = off <= kBaudTolerance && off >= -kBaudTolerance ? kLineBaud : baud;
    f.byteSize = uint8_t(m_dataBits);
    f.parity = uint8_t(m_parity);
    f.stopBits = uint8_t(m_stopBits);
    return f;
}

// Tells the unit the CBUS line state after a bit-mode request; the mask's low nibble holds the
// levels and its high nibble the directions, as kReadPins reads them.
void Chip::applyLines(int64_t now)
{
    if (!m_conv)
        return;
    // A CBUS pin follows bit-bang only when its EEPROM function is I/O.
    uint8_t mask = m_bitmodeMask;
    for (int line = 0; line < 4; ++line)
        if (((m_eeprom[0x0A] >> (4 * line)) & 0xF) != 0xA)
            mask = uint8_t(mask & ~(0x11 << line));
    sim::UnitWire::lines(*m_conv, m_bitmode == kModeCbusBitbang, mask, now);
}

// Moves every character the unit has delivered to the chip's pin by `now` into the receive FIFO,
// with its arrival time. Callers pump before a baud or data-format change, a receive purge and
// every read, so each character is judged against the framing in force when it arrived.
void Chip::pumpUnit(int64_t now)
{
    if (!m_conv)
        return;
    const sim::Framing mine = hostFraming(nullptr);
    for (const sim::RxByte &b : sim::UnitWire::output(*m_conv, now))
        if (b.framing == mine) { // another framing: a framing error, the character is lost
            m_rxFifo.push_back(b.c);
            m_rxArrival.push_back(b.at);
        }
}

// Answers one control transfer: returns the byte count given for an IN request, 0 for an accepted
// OUT, or -EPIPE for a stall. Every accepted request is logged as a Control event; stalls are not
// logged.
int Chip::control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                  uint8_t *data, uint16_t length)
{
    const int64_t now = m_bus.nowNs();
    const bool in = requestType & 0x80;
    ChipEvent ev{ChipEvent::Control, now, requestType, request, value, index, {}};

    // IN answers are cut to the host's wLength before being copied to `data`; the event records
    // exactly what was returned.
    auto answer = [&](const std::vector<uint8_t> &bytes) {
        const size_t n = std::min<size_t>(bytes.size(), length);
        std::copy(bytes.begin(), bytes.begin() + long(n), data);
        ev.data.assign(bytes.begin(), bytes.begin() + long(n));
        m_events.push_back(ev);
        return int(n);
    };
    auto done = [&]() {
        // For OUT requests with a data stage, the event keeps the bytes the host sent.
        if (!in && length)
            ev.data.assign(reinterpret_cast<char *>(data), length);
        m_events.push_back(ev);
        return 0;
    };

    // Bits 6..5 of bmRequestType select the request type: 0 is standard, 0x40 vendor, and class or
    // reserved requests stall.
    if ((requestType & 0x60) == 0x00) { // standard
        if (request == 0x06 && in) {     // GET_DESCRIPTOR
            switch (value >> 8) {
            case 1: return answer(deviceDescriptor(m_config.product));
            case 2: return answer(kConfigDescriptor);
            case 3: {
                // With stringsReadable false every string descriptor stalls, the language list
                // included.
                if (!m_config.stringsReadable)
                    return -EPIPE;
                switch (value & 0xFF) {
                case 0: return answer({0x04, 0x03, 0x09, 0x04});
                case 1: return answer(stringDescriptor(m_config.manufacturer));
                case 2: return answer(stringDescriptor(m_config.description));
                case 3: return answer(stringDescriptor(m_config.serial));
                default: return -EPIPE;
                }
            }
            default: return -EPIPE;
            }
        }
        // A few other standard requests are answered with fixed data or accepted without effect so
        // that enumeration gets through; anything else stalls.
        if (request == 0x08 && in)
            return answer({1});
        if (request == 0x00 && in)
            return answer({0, 0});
        if (request == 0x09 || request == 0x0B || request == 0x01)
            return done();
        return -EPIPE;
    }
    if ((requestType & 0x60) != 0x40)
        return -EPIPE;

    switch (request) {
    // Purging the host-bound side first pumps, so characters already at the pin are thrown away
    // too instead of turning up later. Purging the host-to-chip side changes nothing, since
    // bulkOut hands each byte to the unit at once; any other value clears the receive side.
    case kReset:
        if (value == kPurgeHostRx) {
            pumpUnit(now);
            m_rxFifo.clear();
            m_rxArrival.clear();
        } else if (value != kPurgeHostTx) {
            m_rxFifo.clear(); // the whole SIO
            m_rxArrival.clear();
        }
        return done();
    case kModemCtrl:
        // Bits 8 and 9 say whether DTR and RTS change; bits 0 and 1 carry the new levels.
        if (value & 0x0100)
            m_dtr = value & 1;
        if (value & 0x0200)
            m_rts = value & 2;
        return done();
    // Flow control and the error character are accepted and logged but change nothing here.
    case kSetFlowCtrl:
    case kSetErrorChar:
        return done();
    case kSetBaudRate:
        pumpUnit(now); // what arrived so far was sampled at the old rate
        m_divisorValue = value;
        m_divisorIndex = index;
        return done();
    case kSetData:
        pumpUnit(now);
        // The low byte is the data bits, bits 8..10 the parity and bits 11..12 the stop bits, all
        // read by hostFraming; the pump before them keeps earlier characters under the old format.
        m_dataBits = value & 0xFF;
        m_parity = (value >> 8) & 0x7;
        m_stopBits = (value >> 11) & 0x3;
        return done();
    case kPollModemStatus:
        return answer({kModemStatus, kLineStatus});
    case kSetEventChar:
        // Bit 8 turns the event character on and the low byte is the character; bulkIn and
        // answerDueNs release held data as soon as that character is in the FIFO.
        m_eventCharOn = value & 0x100;
        m_eventChar = uint8_t(value);
        return done();
    case kSetLatencyTimer:
        // A latency of zero stalls and leaves the old value in place.
        if ((value & 0xFF) == 0)
            return -EPIPE;
        m_latency = uint8_t(value);
        return done();
    case kGetLatencyTimer:
        return answer({m_latency});
    case kSetBitmode:
        // The low byte is the pin mask and the high byte the mode; every call reaches applyLines,
        // but only mode kModeCbusBitbang lets it drive the unit's lines.
        m_bitmodeMask = uint8_t(value);
        m_bitmode = uint8_t(value >> 8);
        applyLines(now);
        return done();
    case kReadPins: {
        // CBUS pins read back their driven levels; the others read high.
        uint8_t pins = 0x0F;
        if (m_bitmode == kModeCbusBitbang)
            pins = uint8_t((m_bitmodeMask & 0x0F) | (~(m_bitmodeMask >> 4) & 0x0F));
        return answer({pins});
    }
    case kReadEeprom:
        // The index counts 16-bit words and must be below 64; each word goes out low byte first.
        if (index >= m_eeprom.size())
            return -EPIPE;
        return answer({uint8_t(m_eeprom[index]), uint8_t(m_eeprom[index] >> 8)});
    default:
        return -EPIPE;
    }
}

// Sends host bytes down the line. Each character starts at now or when the previous one finished,
// whichever is later, and arrives one character time after: three bytes written at t with
// character time c arrive at t + c, t + 2c and t + 3c, and a second write before t + 3c queues
// behind them.
void Chip::bulkOut(const uint8_t *data, size_t n)
{
    const int64_t now = m_bus.nowNs();
    m_events.push_back({ChipEvent::BulkOut, now, 0, 0, 0, 0,
                        std::string(reinterpret_cast<const char *>(data), n)});
    uint32_t baud = 0;
    const sim::Framing framing = hostFraming(&baud);
    const int64_t charNs = sim::Bench::instance().charTimeNs(baud);
    for (size_t i = 0; i < n; ++i) {
        m_hostTxFreeNs = std::max(now, m_hostTxFreeNs) + charNs;
        // Every character is recorded with its rate and framing, and with whether CBUS bit-bang
        // was on at that moment.
        m_lineChars.push_back({data[i], baud, framing, m_bitmode == kModeCbusBitbang});
        // A rate that hostFraming did not snap to kLineBaud cannot be read by the unit, so the
        // character counts as lost; it is still handed on with its own framing.
        if (framing.baud != kLineBaud)
            ++m_lost;
        if (m_conv) {
            sim::UnitWire::hostChar(*m_conv, data[i], m_hostTxFreeNs, framing);
            // If the unit's fault pulls its converter on this character, the chip unplugs at once
            // and the rest of the write goes nowhere; unplugLocked relies on the caller holding
            // the bus mutex.
            if (sim::UnitWire::pulled(*m_conv)) { // the unit's unplug fault
                m_bus.unplugLocked(*this);
                return;
            }
        }
    }
}

// Fills one bulk IN transfer of `capacity` bytes with packets of two status bytes and up to 62
// data bytes, or returns -1 while the chip still holds its data. `timerRunOut` makes the latency
// timer count as run out.
int Chip::bulkIn(uint8_t *out, size_t capacity, bool timerRunOut)
{
    const int64_t now = m_bus.nowNs();
    pumpUnit(now);
    const size_t ready = m_rxFifo.size();
    size_t take = ready;
    // Without the latency timer the chip answers at once with whatever it has, status bytes alone
    // when the FIFO is empty.
    if (m_bus.timing().latencyTimer) {
        // The chip holds short data until its latency timer runs out, unless
        // a whole packet is ready or the event character came in.
        const bool expired =
            timerRunOut || now - m_lastInPacketNs >= int64_t(m_latency) * sim::kNsPerMs;
        const bool event = m_eventCharOn &&
                           std::find(m_rxFifo.begin(), m_rxFifo.end(), m_eventChar) != m_rxFifo.end();
        if (!expired && !event) {
            if (ready < kPacketData)
                return -1;
            // Before the timer runs out only whole packets leave: with 130 bytes waiting, 130 -
            // 130 % 62 = 124 go out as two full packets and 6 stay.
            take = ready - ready % kPacketData;
        }
    }
    size_t used = 0, given = 0;
    // With the timer run out, 130 bytes and capacity 512, packets carry 62, 62 and 6 data bytes,
    // 136 bytes in all; an empty FIFO yields one packet of status bytes only, and a capacity below
    // 2 yields 0. When `take` is a multiple of 62 the loop ends on the while test, so no empty
    // packet is appended.
    do {
        if (used + 2 > capacity)
            break;
        // Each packet takes what remains, at most 62 bytes, and at most what fits after its two
        // status bytes.
        const size_t k = std::min({take - given, kPacketData, capacity - used - 2});
        out[used++] = kModemStatus;
        out[used++] = kLineStatus;
        std::copy(m_rxFifo.begin() + long(given), m_rxFifo.begin() + long(given + k), out + used);
        used += k;
        given += k;
        if (k < kPacketData)
            break; // a short packet ends the transfer
    } while (given < take);
    // heldNs is how long the last byte handed over sat in the chip; the latency timer restarts at
    // every answer, a status-only one included.
    const int64_t lastArrival = given ? m_rxArrival[given - 1] : now;
    m_rxFifo.erase(m_rxFifo.begin(), m_rxFifo.begin() + long(given));
    m_rxArrival.erase(m_rxArrival.begin(), m_rxArrival.begin() + long(given));
    m_lastInPacketNs = now;
    if (given) {
        m_events.push_back({ChipEvent::BulkIn, now, 0, 0, 0, 0, {}});
        m_events.back().heldNs = now - lastArrival;
        // The data bytes without their status bytes, for the transcript.
        std::string d;
        // Steps over each 64-byte packet, the last one possibly short, skipping its two status
        // bytes.
        for (size_t at = 0; at < used; at += kPacketSize)
            d.append(reinterpret_cast<const char *>(out + at + 2),
                     std::min(kPacketSize, used - at) - 2);
        m_events.back().data = d;
    }
    return int(used);
}

// The time at which a reap waiting on held IN data should try again: now if the chip would already
// answer, otherwise the earlier of its latency timer running out and the arrival of the first
// in-flight character that fills a packet or is the event character. The result is never earlier
// than now.
int64_t Chip::answerDueNs()
{
    const int64_t now = m_bus.nowNs();
    if (!m_bus.timing().latencyTimer)
        return now;
    pumpUnit(now);
    if (m_rxFifo.size() >= kPacketData ||
        (m_eventCharOn && std::find(m_rxFifo.begin(), m_rxFifo.end(), m_eventChar) != m_rxFifo.end()))
        return now;
    int64_t due = m_lastInPacketNs + int64_t(m_latency) * sim::kNsPerMs;
    if (m_conv) {
        const sim::Framing mine = hostFraming(nullptr);
        size_t held = m_rxFifo.size();
        // `held` starts at the FIFO's size and counts matching characters in arrival order: with
        // 60 held, the second character in the right framing brings it to 62 and its arrival time
        // is the answer. Characters in another framing are skipped, as pumpUnit would drop them.
        due = std::min(due, sim::UnitWire::firstArrival(*m_conv, [&](const sim::RxByte &b) {
            if (!(b.framing == mine))
                return false; // lost to a framing error
            return (m_eventCharOn && b.c == m_eventChar) || ++held >= kPacketData;
        }));
    }
    return std::max(due, now);
}

void Chip::markGone()
{
    // Only sets the flag; from here on handle treats the node as gone, failing new requests with
    // ENODEV and finishing pending IN URBs with -ESHUTDOWN.
    m_plugged = false;
}

std::vector<ChipEvent> Chip::events() const
{
    // Returns a copy taken under the bus mutex, so a test thread can read while an ioctl thread
    // appends.
    std::lock_guard<std::mutex> g(m_bus.lock());
    return m_events;
}

std::vector<LineChar> Chip::lineChars() const
{
    std::lock_guard<std::mutex> g(m_bus.lock());
    return m_lineChars;
}

// All bulk OUT payloads, concatenated in order.
std::string Chip::hostSent() const
{
    std::string s;
    for (const ChipEvent &e : events())
        if (e.kind == ChipEvent::BulkOut)
            s += e.data;
    return s;
}

// All data the host has taken, with the status bytes already stripped by bulkIn.
std::string Chip::hostReceived() const
{
    std::string s;
    for (const ChipEvent &e : events())
        if (e.kind == ChipEvent::BulkIn)
            s += e.data;
    return s;
}

std::vector<std::pair<uint8_t, uint8_t>> Chip::bitModes() const
{
    std::vector<std::pair<uint8_t, uint8_t>> out;
    for (const ChipEvent &e : events())
        if (e.kind == ChipEvent::Control && e.requestType == 0x40 && e.request == kSetBitmode)
            out.emplace_back(uint8_t(e.value), uint8_t(e.value >> 8));
    return out;
}

int Chip::lostCharacters() const
{
    std::lock_guard<std::mutex> g(m_bus.lock());
    return m_lost;
}

uint8_t Chip::latencyMs() const
{
    std::lock_guard<std::mutex> g(m_bus.lock());
    return m_latency;
}

bool Chip::plugged() const
{
    std::lock_guard<std::mutex> g(m_bus.lock());
    return m_plugged;
}

// Clears the log, the line characters and the lost count, but not the line settings or the FIFO.
void Chip::clearEvents()
{
    std::lock_guard<std::mutex> g(m_bus.lock());
    m_events.clear();
    m_lineChars.clear();
    m_lost = 0;
}

void Chip::setEventChar(bool on, uint8_t c)
{
    std::lock_guard<std::mutex> g(m_bus.lock());
    m_eventCharOn = on;
    m_eventChar = c;
}

// Returns -1 when the event character is off, otherwise the character itself.
int Chip::eventChar() const
{
    std::lock_guard<std::mutex> g(m_bus.lock());
    return m_eventCharOn ? m_eventChar : -1;
}

// Turns logged events into a transcript of FT_ calls: writes and reads with result 1, bit-mode
// changes with their mask, mode and result 0; all other control requests leave no trace.
sim::Transcript transcriptOf(const std::vector<ChipEvent> &events)
{
    sim::Transcript t;
    for (const ChipEvent &e : events) {
        sim::Event ev;
        ev.timeNs = e.timeNs;
        if (e.kind == ChipEvent::BulkOut) {
            ev.call = "FT_W32_WriteFile";
            ev.data = e.data;
            ev.result = 1;
        } else if (e.kind == ChipEvent::BulkIn) {
            ev.call = "FT_W32_ReadFile";
            ev.data = e.data;
            ev.result = 1;
        } else if (e.requestType == 0x40 && e.request == kSetBitmode) {
            ev.call = "FT_SetBitMode";
            ev.args = {e.value & 0xFF, e.value >> 8};
            ev.result = 0;
        } else {
            continue;
        }
        t.events.push_back(std::move(ev));
    }
    return t;
}

// ---------------------------------------------------------------------------
// The bus: umockdev's testbed and the usbfs ioctls

struct Bus::Impl {
    // One submitted URB: resolved copies of the client's usbdevfs_urb and of its buffer, each with
    // a reference that release drops. OUT and control URBs are done at submission; IN URBs wait
    // for the chip to answer at a reap.
    struct Urb {
        UMockdevIoctlData *urb = nullptr;    // the client's struct usbdevfs_urb
        UMockdevIoctlData *buffer = nullptr; // its buffer
        bool in = false;
        bool done = false; // answered, waiting to be reaped
    };
    // The state of one device node for one attach; its handler passes the Node as user data to
    // onIoctl, and its URBs are kept in submission order.
    struct Node {
        Chip *chip = nullptr;
        int address = 0; // the attach this node belongs to: a replug makes a new node
        UMockdevIoctlBase *handler = nullptr;
        std::deque<Urb> urbs;
        Bus::Impl *impl = nullptr;
        bool waiting = false; // a reap found only held IN transfers
    };

    Bus &bus;
    UMockdevTestbed *testbed = nullptr;
    std::vector<std::unique_ptr<Node>> nodes;
    // Zero point for nowNs, fixed when the bus is built.
    int64_t epochNs = steadyNs();
    // Starts at 0 for each bus, so the first device on a bus, its root hub, gets address 1;
    // addresses are never reused.
    std::map<int, int> lastAddress; // per bus: the kernel gives each attach the next one
    std::set<std::string> hubs;     // by sysfs name: "usb1", "1-1"

    int nextAddress(int busNumber) { return ++lastAddress[busNumber]; }

    // Adds one device to the testbed from recordText; umockdev's error message goes into the
    // exception.
    void addRecord(const DeviceRecord &d)
    {
        GError *error = nullptr;
        if (!umockdev_testbed_add_from_string(testbed, recordText(d).c_str(), &error)) {
            std::string why = error ? error->message : "?";
            g_clear_error(&error);
            throw std::runtime_error("umockdev: " + why);
        }
    }

    // The root hub of the bus and the hubs on the way to a device at `path`.
    void addHubs(int busNumber, const std::vector<uint8_t> &path)
    {
        // Covers the root hub and every hub above the device but not the device itself: path {1,
        // 4} adds "usb1" and "1-1". A hub already in `hubs` is added once, however many devices
        // sit below it.
        for (size_t levels = 0; levels < path.size(); ++levels) {
            const std::string name = sysName(busNumber, path, levels);
            if (!hubs.insert(name).second)
                continue;
            DeviceRecord hub;
            hub.bus = busNumber;
            hub.path.assign(path.begin(), path.begin() + long(levels));
            hub.address = nextAddress(busNumber);
            // Linux's root hub (1d6b:0002), and a hub off the shelf.
            hub.vendor = levels ? 0x05E3 : 0x1D6B;
            hub.product = levels ? 0x0608 : 0x0002;
            hub.descriptors = hubDescriptors(hub.vendor, hub.product);
            addRecord(hub);
        }
    }

    explicit Impl(Bus &b) : bus(b) {}

    // Drops both references and nulls the pointers, so a second call does nothing.
    static void release(Urb &u)
    {
        if (u.buffer)
            g_object_unref(u.buffer);
        if (u.urb)
            g_object_unref(u.urb);
        u.buffer = u.urb = nullptr;
    }

    // The emulated node is a plain file, so libusb's poll() never blocks and
    // it reaps again at once.  A reap that finds only IN transfers the chip
    // still holds waits for the moment the chip answers (its latency timer,
    // a full packet, the event character), as the kernel would have woken
    // libusb then, but at most kIdlePoll, so that no other request waits
    // long; and then answers "not yet".  Keeps two threads from spinning
    // against each other.
    static gboolean onIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user)
    {
        // Handles a request at most twice. The lock guard lives inside the loop body, so the bus
        // mutex is free while this thread sleeps and other nodes and test threads can go on.
        Node &node = *static_cast<Node *>(user);
        Bus &bus = node.impl->bus;
        int64_t wakeNs = 0;
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (attempt) {
                // Sleeps until the wake time found on the first pass, or not at all if that has
                // passed.
                const int64_t left = wakeNs - bus.nowNs();
                if (left > 0)
                    std::this_thread::sleep_for(std::chrono::nanoseconds(left));
            }
            std::lock_guard<std::mutex> g(bus.lock());
            node.waiting = false;
            const gboolean handled = node.impl->handle(node, client);
            // handle either completed the request or set waiting; only a waiting reap goes round
            // again.
            if (!node.waiting)
                return handled;
            const int64_t now = bus.nowNs();
            // The chip's own due time, capped at kIdlePoll from now.
            wakeNs = std::min(node.chip->answerDueNs(),
                              now + std::chrono::nanoseconds(kIdlePoll).count());
        }
        // Still waiting on the second pass: the reap reports EAGAIN, as a nonblocking reap with
        // nothing finished does.
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return TRUE;
    }

    // Writes the result into the URB copy that the client gets back when this URB is reaped.
    static void finish(Urb &u, int status, int actual)
    {
        auto *urb = reinterpret_cast<usbdevfs_urb *>(u.urb->data);
        urb->status = status;
        urb->actual_length = actual;
        u.done = true;
    }

    bool handle(Node &node, UMockdevIoctlClient *client)
    {
        Chip &chip = *node.chip;
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
        // A node is gone once its chip is unplugged or has been replugged at another address, so a
        // file descriptor from an earlier attach keeps failing.
        const bool gone = !chip.pluggedLocked() || chip.address() != node.address;

        switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            // Includes reaping after disconnect, which lets the host still collect its URBs once
            // the device is gone, as the reap case allows.
            UMockdevIoctlData *d = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
            *reinterpret_cast<uint32_t *>(d->data) =
                USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            g_object_unref(d);
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE:
        case USBDEVFS_DISCONNECT_CLAIM:
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESET:
        case USBDEVFS_SETCONFIGURATION:
            // These succeed without effect while the device is present.
            if (gone)
                umockdev_ioctl_client_complete(client, -1, ENODEV);
            else
                umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        case USBDEVFS_IOCTL: // the kernel driver's (dis)connect: there is none
        case USBDEVFS_GETDRIVER:
            // There is never a kernel driver to query or detach, so these fail with ENODATA, or
            // with ENODEV once gone.
            umockdev_ioctl_client_complete(client, -1, gone ? ENODEV : ENODATA);
            return TRUE;

        case USBDEVFS_SUBMITURB: {
            if (gone) {
                umockdev_ioctl_client_complete(client, -1, ENODEV);
                return TRUE;
            }
            Urb u;
            // Resolves the client's URB, then its buffer through the URB's buffer pointer at the
            // length the URB states.
            u.urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
            auto *urb = reinterpret_cast<usbdevfs_urb *>(u.urb->data);
            u.buffer = umockdev_ioctl_data_resolve(u.urb, G_STRUCT_OFFSET(usbdevfs_urb, buffer),
                                                   size_t(urb->buffer_length), nullptr);
            auto *buf = reinterpret_cast<uint8_t *>(u.buffer->data);
            // A control URB's buffer is the 8-byte setup packet followed by its data stage; setup
            // fields are little-endian, and the data length is clipped to what the buffer holds
            // past the setup packet.
            if (urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->buffer_length >= 8) {
                const uint8_t rt = buf[0], rq = buf[1];
                const uint16_t value = uint16_t(buf[2] | buf[3] << 8);
                const uint16_t index = uint16_t(buf[4] | buf[5] << 8);
                const uint16_t length = uint16_t(std::min<int>(buf[6] | buf[7] << 8,
                                                               urb->buffer_length - 8));
                const int r = chip.control(rt, rq, value, index, buf + 8, length);
                if (r >= 0 && (rt & 0x80))
                    std::memcpy(static_cast<uint8_t *>(urb->buffer) + 8, buf + 8, size_t(r));
                // A stall finishes the URB with the negative errno as its status and no data.
                finish(u, r < 0 ? r : 0, r < 0 ? 0 : r);
            } else if (urb->type == USBDEVFS_URB_TYPE_BULK && !(urb->endpoint & 0x80)) {
                // Bulk OUT goes straight to the chip, and the URB is done at once.
                chip.bulkOut(buf, size_t(urb->buffer_length));
                // The unit may have pulled the plug while the bytes went.
                finish(u, chip.pluggedLocked() ? 0 : -ESHUTDOWN,
                       chip.pluggedLocked() ? urb->buffer_length : 0);
            } else if (urb->type == USBDEVFS_URB_TYPE_BULK) {
                // Bulk IN is only queued here; the chip fills it at a reap.
                u.in = true;
            } else {
                // Any other URB type is released and refused with EINVAL.
                release(u);
                umockdev_ioctl_client_complete(client, -1, EINVAL);
                return TRUE;
            }
            // Every accepted URB is queued, done or not, and reaps scan them in submission order.
            node.urbs.push_back(u);
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }

        case USBDEVFS_DISCARDURB: {
            // The argument is the client's URB pointer, matched against the client address each
            // resolved URB came from.
            const auto addr = reinterpret_cast<gulong>(*reinterpret_cast<void **>(arg->data));
            for (Urb &u : node.urbs) {
                if (u.urb->client_addr != addr || u.done)
                    continue;
                if (u.in && !gone) {
                    // libusb gives up on a transfer only after far longer than
                    // the chip's latency timer: had this thread kept up (the
                    // machine is busy), the chip would have answered long ago.
                    // So it has, and the URB is no longer there to cancel.
                    auto *urb = reinterpret_cast<usbdevfs_urb *>(u.urb->data);
                    const int n = chip.bulkIn(reinterpret_cast<uint8_t *>(u.buffer->data),
                                              size_t(urb->buffer_length), true);
                    std::memcpy(urb->buffer, u.buffer->data, size_t(n));
                    finish(u, 0, n);
                    // Leaving the loop falls through to EINVAL, telling the host the URB had
                    // already completed; the next reap returns it with its data.
                    break;
                }
                // A pending URB reaching here is an IN one on a gone device, since every other
                // kind is done at submission; it is cancelled with -ENOENT and the discard
                // succeeds.
                finish(u, -ENOENT, 0);
                umockdev_ioctl_client_complete(client, 0, 0);
                return TRUE;
            }
            // No pending URB with that address: EINVAL.
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return TRUE;
        }

        // Both reap forms behave alike; any waiting is left to onIoctl.
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: {
            Urb *ready = nullptr;
            // Scans in submission order and returns the first URB that is done, trying each
            // pending IN on the way; once the device is gone, pending IN URBs finish with
            // -ESHUTDOWN instead.
            for (Urb &u : node.urbs) {
                if (!u.done && u.in && gone)
                    finish(u, -ESHUTDOWN, 0);
                if (!u.done && u.in) {
                    auto *urb = reinterpret_cast<usbdevfs_urb *>(u.urb->data);
                    const int n = chip.bulkIn(reinterpret_cast<uint8_t *>(u.buffer->data),
                                              size_t(urb->buffer_length));
                    // -1 from bulkIn means the chip still holds its data, so the URB stays
                    // pending.
                    if (n >= 0) {
                        std::memcpy(urb->buffer, u.buffer->data, size_t(n));
                        finish(u, 0, n);
                    }
                }
                if (u.done) {
                    ready = &u;
                    break;
                }
            }
            // Nothing ready but URBs pending on a present device: the node is marked waiting and
            // the client left uncompleted for onIoctl to retry.
            if (!ready && !gone && !node.urbs.empty()) {
                node.waiting = true;
                return TRUE;
            }
            // No URB pending at all: EAGAIN, or ENODEV once the device is gone.
            if (!ready) {
                umockdev_ioctl_client_complete(client, -1, gone ? ENODEV : EAGAIN);
                return TRUE;
            }
            UMockdevIoctlData *ptr = umockdev_ioctl_data_resolve(arg, 0, sizeof(void *), nullptr);
            // Hands the client back its own URB pointer, then drops the node's references and
            // entry.
            umockdev_ioctl_data_set_ptr(ptr, 0, ready->urb);
            umockdev_ioctl_client_complete(client, 0, 0);
            g_object_unref(ptr);
            const size_t at = size_t(ready - &node.urbs.front());
            release(*ready);
            node.urbs.erase(node.urbs.begin() + long(at));
            return TRUE;
        }

        default:
            // Any other ioctl is logged on stderr and fails with ENOTTY.
            std::fprintf(stderr, "usb emu: unanswered ioctl 0x%lx on %s\n", request,
                         chip.devnode().c_str());
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
            return TRUE;
        }
    }
};

// Refuses to run without the preload library, since the testbed's nodes would never be seen. The
// bench is reset here and again in the destructor, so each bus starts with no units.
Bus::Bus(Timing timing) : m_impl(std::make_unique<Impl>(*this)), m_timing(timing)
{
    if (!preloaded())
        throw std::runtime_error("the emulated USB bus needs libumockdev-preload.so.0 preloaded");
    sim::Bench &bench = sim::Bench::instance();
    bench.reset();
    bench.setLineTiming(timing.lineTiming);
    m_impl->testbed = umockdev_testbed_new();
}

Bus::~Bus()
{
    // Releases every URB still queued and each node's handler before the testbed itself.
    for (auto &node : m_impl->nodes) {
        for (Impl::Urb &u : node->urbs)
            Impl::release(u);
        g_object_unref(node->handler);
    }
    g_object_unref(m_impl->testbed);
    sim::Bench::instance().reset();
}

int64_t Bus::nowNs() const
{
    return steadyNs() - m_impl->epochNs;
}

// Plugs in a new converter; with no port given, the first free one of "1-1.1" to "1-1.15" is used.
Chip &Bus::add(const ChipConfig &config)
{
    // Where a converter or a hub is, nothing else can be plugged in.
    auto taken = [&](const std::string &port) {
        // A port is taken by a hub there or by a plugged chip at it or below it: a chip at "1-1.4"
        // takes "1-1.4" and "1-1.4.2" but not "1-1.40", thanks to the trailing dot. Unplugged
        // chips free their ports.
        if (m_impl->hubs.count(port))
            return true;
        for (const auto &c : m_chips) {
            if (!c->plugged())
                continue;
            const std::string at = c->port();
            if (at == port || port.compare(0, at.size() + 1, at + ".") == 0)
                return true; // there, or a port of a hub where the converter is
        }
        return false;
    };
    std::string port = config.port;
    for (int p = 1; port.empty() && p <= 15; ++p)
        if (!taken("1-1." + std::to_string(p)))
            port = "1-1." + std::to_string(p);
    uint8_t busNumber = 0;
    std::vector<uint8_t> path;
    // The port must parse and be free, or invalid_argument is thrown.
    if (!sim::parseUsbPort(port, busNumber, path) || taken(port))
        throw std::invalid_argument("no free USB port \"" + port + "\"");

    // Hubs go in first so that the device's sysfs path has its parents.
    m_impl->addHubs(busNumber, path);
    m_chips.push_back(std::make_unique<Chip>(*this, config, busNumber, path));
    Chip &chip = *m_chips.back();
    {
        // Powers up under the bus mutex, which ioctl threads hold while they touch chips.
        std::lock_guard<std::mutex> g(m_lock);
        chip.powerUp(m_impl->nextAddress(busNumber));
    }
    // The chip exists already but becomes visible only once attach adds its node and record.
    attach(chip);
    return chip;
}

// Plugs an unplugged chip back in at a fresh address and power-cycles its unit with it; throws if
// the chip is still plugged.
void Bus::replug(Chip &chip)
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (chip.pluggedLocked())
            throw std::logic_error("replug: " + chip.port() + " is plugged in");
        chip.powerUp(m_impl->nextAddress(chip.busNumber()));
        if (chip.unit()) // bus powered: it starts again with its converter
            chip.unit()->powerOn(nowNs());
    }
    attach(chip);
}

// Gives the chip a new node for its current address and a udev record for it. Each attach makes a
// fresh Node, so URBs and waits from an earlier attach stay with the old node.
void Bus::attach(Chip &chip)
{
    const ChipConfig &config = chip.config();
    auto node = std::make_unique<Impl::Node>();
    node->chip = &chip;
    node->address = chip.address();
    node->impl = m_impl.get();
    node->handler = umockdev_ioctl_base_new();
    // The Node pointer is the signal's user data; nodes stay in m_impl->nodes until the bus is
    // destroyed, so the pointer stays valid.
    g_signal_connect(node->handler, "handle-ioctl", G_CALLBACK(Impl::onIoctl), node.get());
    GError *error = nullptr;
    // The handler first, so that the node answers as soon as it exists.
    if (!umockdev_testbed_attach_ioctl(m_impl->testbed, chip.devnode().c_str(), node->handler,
                                       &error)) {
        std::string why = error ? error->message : "?";
        g_clear_error(&error);
        throw std::runtime_error("umockdev: " + why);
    }
    DeviceRecord d;
    d.bus = chip.busNumber();
    d.path = chip.portPath();
    d.address = chip.address();
    d.vendor = kVendor;
    d.product = config.product;
    d.serial = config.serial;
    // The record's descriptors are the device descriptor followed by the configuration, the same
    // bytes GET_DESCRIPTOR returns.
    d.descriptors = deviceDescriptor(config.product);
    d.descriptors.insert(d.descriptors.end(), kConfigDescriptor.begin(), kConfigDescriptor.end());
    m_impl->nodes.push_back(std::move(node));
    m_impl->addRecord(d);
}

void Bus::unplug(Chip &chip)
{
    std::lock_guard<std::mutex> g(m_lock);
    unplugLocked(chip);
}

// Needs the bus mutex held, as bulkOut has it; removes the sysfs record while m_impl->nodes keeps
// the Node, which handle then treats as gone.
void Bus::unplugLocked(Chip &chip)
{
    chip.markGone();
    umockdev_testbed_remove_device(m_impl->testbed, chip.syspath().c_str());
}

} // namespace kx40::usbemu
