#pragma once

// An emulated USB bus of FT232R-style converters for the real libusb-1.0 and
// libftdi1: umockdev provides the sysfs entries and the /dev/bus/usb nodes,
// and answers their usbfs ioctls from a model of the chip.  A simulated KX40
// unit can sit behind a chip's UART.
//
// The program must run with libumockdev-preload.so.0 preloaded; create the
// bus before the first libusb call.  umockdev answers the ioctls on a thread
// of its own: every chip is guarded by the bus's lock.

#include "sim.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kx40::usbemu {

constexpr uint16_t kVendor = 0x0403;
constexpr uint16_t kKx40Product = 0x8B2D;

// What the host did to a chip, in order.
struct ChipEvent {
    enum Kind { Control, BulkOut, BulkIn };
    Kind kind = Control;
    int64_t timeNs = 0;  // on the chip's clock
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    std::string data;    // bytes out, or the data bytes in (status bytes stripped)
    int64_t heldNs = 0;  // IN: how long the chip held the last data byte
};

// One character the host's side sent through the chip's UART, as the line saw it.
struct LineChar {
    uint8_t c = 0;
    uint32_t baud = 0;   // what the divisor decodes to
    sim::Framing framing; // baud snapped to 38400 when within the tolerance
    bool bitbang = false; // CBUS bit-bang was on
};

struct ChipConfig {
    uint16_t product = kKx40Product;
    std::string manufacturer = "FTDI";
    std::string description = "KX40";
    std::string serial;
    bool stringsReadable = true; // false: string requests stall, as on a broken device
    // FT232R EEPROM word 0x0A: CBUS0..3 functions, 4 bits each (0xA = I/O).
    uint16_t cbusFunctions = 0xAAAA;
    bool withUnit = true;
    // The port it is plugged into, as sysfs names it ("2-1.3"); the root hub
    // and the hubs on the way are added as needed.  Empty: the next free
    // port of the hub at 1-1 (1-1.1, 1-1.2, ...).
    std::string port{};
};

// Timing of the line and the chip.
struct Timing {
    bool lineTiming = false;    // 11 bit times a character and the unit's own device times
    bool latencyTimer = false;  // short IN data wait for the chip's latency timer
};

class Chip;

class Bus {
public:
    explicit Bus(Timing timing = {});
    ~Bus();
    Bus(const Bus &) = delete;
    Bus &operator=(const Bus &) = delete;

    // Plugs a converter in, at a fresh USB address of its bus.  libusb lists
    // the last one plugged first (up to nine on one hub).  Throws
    // std::invalid_argument for a port not of the form "1-1.4", or one a
    // converter or a hub takes.
    Chip &add(const ChipConfig &config);
    // Pulls a converter out: its node and sysfs entry go, every request fails.
    void unplug(Chip &chip);
    // Plugs a pulled converter into its port again: a new USB address, and
    // the chip and its unit power up afresh.
    void replug(Chip &chip);

    std::mutex &lock() { return m_lock; }
    int64_t nowNs() const;
    const Timing &timing() const { return m_timing; }

private:
    friend class Chip;
    void unplugLocked(Chip &chip);
    void attach(Chip &chip); // a node and a sysfs entry at a fresh address
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    std::vector<std::unique_ptr<Chip>> m_chips;
    Timing m_timing;
    std::mutex m_lock;
};

class Chip {
public:
    Chip(Bus &bus, const ChipConfig &config, int busNumber, std::vector<uint8_t> path);
    ~Chip();

    const ChipConfig &config() const { return m_config; }
    int busNumber() const { return m_busNumber; }
    const std::vector<uint8_t> &portPath() const { return m_path; }
    std::string port() const;    // as sysfs names it: "1-1.4"
    int address() const { return m_address; } // this attach's USB address
    std::string devnode() const;
    std::string syspath() const;

    // The unit behind the UART, or null.  Touch it only while the host is idle.
    sim::Unit *unit() const { return m_unit; }

    // Observations; each takes the bus's lock.
    std::vector<ChipEvent> events() const;
    std::vector<LineChar> lineChars() const; // every character the host sent out
    std::string hostSent() const;            // the bytes of the bulk OUT transfers
    std::string hostReceived() const;        // the data bytes of the bulk IN transfers
    std::vector<std::pair<uint8_t, uint8_t>> bitModes() const; // (mask, mode) as requested
    int lostCharacters() const;               // host characters the unit's UART could not take
    uint8_t latencyMs() const;
    bool plugged() const;
    void clearEvents();

    // Event character: the chip sends short IN data at once when it sees it.
    void setEventChar(bool on, uint8_t c); // as the host's request would
    int eventChar() const;                 // as the host set it; -1: off

    // Called by the bus's ioctl handler with the lock held.
    int control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                uint8_t *data, uint16_t length); // >= 0 bytes, < 0 -errno
    void bulkOut(const uint8_t *data, size_t n);
    // Fills an IN transfer of `capacity` bytes when the chip would answer now
    // (or, with timerRunOut, as it answers once its latency timer has run
    // out): the byte count, or -1 while it still holds its data (NAK).
    int bulkIn(uint8_t *out, size_t capacity, bool timerRunOut = false);
    // When bulkIn will next answer (now, if it would at once): its latency
    // timer runs out, a packet fills, or the event character comes in.
    int64_t answerDueNs();
    void markGone();
    bool pluggedLocked() const { return m_plugged; }
    // Plugged in at a new address: the chip's power-up state.
    void powerUp(int address);

private:
    void pumpUnit(int64_t now);
    sim::Framing hostFraming(uint32_t *baud) const;
    void applyLines(int64_t now);

    Bus &m_bus;
    ChipConfig m_config;
    int m_busNumber;
    std::vector<uint8_t> m_path;
    int m_address = 0;
    sim::Converter *m_conv = nullptr;
    sim::Unit *m_unit = nullptr;
    bool m_plugged = true;

    // Chip state.
    uint16_t m_divisorValue = 0, m_divisorIndex = 0;
    uint16_t m_dataBits = 8, m_parity = 0, m_stopBits = 0;
    bool m_dtr = false, m_rts = false;
    uint8_t m_latency = 16;
    bool m_eventCharOn = false;
    uint8_t m_eventChar = 0;
    uint8_t m_bitmodeMask = 0, m_bitmode = 0;
    std::array<uint16_t, 64> m_eeprom{};
    std::vector<uint8_t> m_rxFifo;     // from the UART, for the host
    std::vector<int64_t> m_rxArrival;  // when each of them arrived
    int64_t m_lastInPacketNs = 0;
    int64_t m_hostTxFreeNs = 0;

    std::vector<ChipEvent> m_events;
    std::vector<LineChar> m_lineChars;
    int m_lost = 0;
};

// A sim::Transcript as the converter library's callers would have recorded
// it, for the line bound of the benchmarks: a host write per bulk OUT
// transfer, the data of the IN transfers as reads, and the CBUS bit modes.
sim::Transcript transcriptOf(const std::vector<ChipEvent> &events);

// FT232R divisor decoding: value and index of SIO_SET_BAUD_RATE to a baud rate.
uint32_t decodeBaud(uint16_t value, uint16_t index);

} // namespace kx40::usbemu
