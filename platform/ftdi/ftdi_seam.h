// The transport under our one D2XX implementation: a bus to look at, the
// converters on it, and a clock.  libusb and libftdi1 are one transport
// (ftdi_system.cpp), the simulated bench another (sim/), a fake bus in the
// tests a third.  Everything above it (line settings, read deadlines, the
// device list, handles, locking) is the same code for all of them.
#ifndef KX40_FTDI_SEAM_H
#define KX40_FTDI_SEAM_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kx40::ftdi {

// Results of Port calls: >= 0 success (a count for read and write).
enum PortError : int {
    kPortFailed = -1,  // the transfer failed
    kPortGone = -2,    // the converter has left the bus
    kPortRefused = -3, // the value is not one the chip can take
};

// One opened converter (a libftdi context that owns its libusb session).
// Closing happens in the destructor.  A port is used by one thread at a time.
class Port {
public:
    virtual ~Port() = default;

    // ftdi_set_baudrate: multiplies the rate by 4 while the bit-bang flag is set.
    virtual int setBaudrate(int baud) = 0;
    // libftdi's bitbang_enabled flag, set by every bit mode other than reset.
    virtual bool bitbangFlag() const = 0;
    virtual void setBitbangFlag(bool on) = 0;
    // bits 7 or 8; stop bits and parity coded as in the DCB (and in libftdi):
    // stop 0 = 1, 1 = 1.5, 2 = 2; parity 0 none, 1 odd, 2 even, 3 mark, 4 space.
    virtual int setLineProperty(int bits, int stopBits, int parity) = 0;
    virtual int disableFlowControl() = 0;
    virtual int setDtrRts(bool dtr, bool rts) = 0;
    virtual int setDtr(bool on) = 0;
    virtual int setRts(bool on) = 0;
    virtual int setLatencyTimer(uint8_t ms) = 0;
    // ftdi_set_event_char: the chip sends what it holds as soon as `c` comes
    // in from the line, without waiting for its latency timer.
    virtual int setEventChar(uint8_t c, bool on) = 0;
    virtual int setBitmode(uint8_t mask, uint8_t mode) = 0;
    // Empties the chip's receive and/or transmit FIFO (and libftdi's read buffer).
    virtual int flush(bool rx, bool tx) = 0;
    // ftdi_read_data: what has arrived, up to size (often 0); never waits for a count.
    virtual int read(uint8_t *buf, int size) = 0;
    // ftdi_write_data: a count below size means the chip takes no more for now.
    virtual int write(const uint8_t *buf, int size) = 0;
    // Time-outs of the single USB transfers (ms, > 0).
    virtual void setUsbReadTimeout(int ms) = 0;
    virtual void setUsbWriteTimeout(int ms) = 0;
    // ftdi_read_eeprom_location: one word (0..0xFFFF) of the chip's EEPROM.
    virtual int readEeprom(int word) = 0;
    // The pause between two polls of a read that found nothing: pollNs for a
    // chip that cannot tell when data comes; a transport that knows may wait
    // until it is due instead, up to leftNs (what is left of the read's time).
    virtual void waitForData(int64_t pollNs, int64_t leftNs) = 0;
    // The FT_ function about to use this port, by name: a simulated chip
    // strikes the faults a test injected into such calls.
    virtual void beginCall(const char *name) { (void)name; }
};

// Where a device is plugged in, as sysfs names it: bus 2, hub port 1, port 3
// is "2-1.3".  Stable across replugs into the same port, unlike the address.
struct UsbPort {
    uint8_t bus = 0;
    std::vector<uint8_t> path; // port numbers from the root hub down; empty: not known
};

struct DeviceInfo {
    uint16_t vendor = 0;
    uint16_t product = 0;
    uint16_t bcdDevice = 0;
    uint8_t bus = 0;     // bus and address: this attach of the device
    uint8_t address = 0;
    UsbPort port;
};

enum class Strings {
    Read,     // description and serial as the device gave them
    NoAccess, // this user may not open it: what the system tells without opening, if anything
    Failed,   // held elsewhere, gone, or no answer: nothing
};

// One look at the bus: the devices attached at that moment.
class Session {
public:
    virtual ~Session() = default;
    virtual size_t count() const = 0;
    virtual DeviceInfo info(size_t i) const = 0;
    // The product and serial string descriptors.
    virtual Strings readStrings(size_t i, std::string &description, std::string &serial) = 0;
    // Opens device i; a session opens at most one device, and lists none afterwards.
    virtual std::unique_ptr<Port> open(size_t i) = 0;
};

class Usb {
public:
    virtual ~Usb() = default;
    // Null when there is no USB to look at (libusb cannot start).
    virtual std::unique_ptr<Session> scan() = 0;
    // Monotonic nanoseconds, and a sleep on the same clock.
    virtual int64_t nowNs() = 0;
    virtual void sleepNs(int64_t ns) = 0;
    // The device-list calls fail outright (only a simulated bus does this).
    virtual bool refusesList(bool fetch) { (void)fetch; return false; }
};

// One FT_ call as the caller made it, for a transport that keeps a transcript.
struct Call {
    const char *name = "";
    std::string serial; // the converter's, where the call had one
    std::vector<int64_t> args;
    std::string data;   // bytes written or read, a serial number, a raw DCB
    int64_t result = 0;
};

class CallLog {
public:
    virtual ~CallLog() = default;
    virtual void record(Call call) = 0;
};

// What each converter library is built on: defined once per library.
struct Transport {
    Usb &usb;
    CallLog *log; // null: no transcript
};
Transport transport();

} // namespace kx40::ftdi

#endif
