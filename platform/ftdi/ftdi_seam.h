// The few libusb and libftdi1 calls the real-converter backend makes, behind
// small interfaces, so that its own logic (line settings, read deadlines, the
// device list) can be tested against a fake bus and a fake clock.
#ifndef KX40_FTDI_SEAM_H
#define KX40_FTDI_SEAM_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kx40::ftdi {

// Results of Port calls: >= 0 success (a count for read and write).
enum PortError : int {
    kPortFailed = -1,  // the transfer failed
    kPortGone = -2,    // the converter has left the bus
    kPortRefused = -3, // the value is not one the chip can take
};

// One opened converter (a libftdi context that owns its libusb session).
// Closing happens in the destructor.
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
    virtual int setBitmode(uint8_t mask, uint8_t mode) = 0;
    // Empties the chip's receive and/or transmit FIFO (and libftdi's read buffer).
    virtual int flush(bool rx, bool tx) = 0;
    // ftdi_read_data: what has arrived, up to size (often 0); never waits for a count.
    virtual int read(uint8_t *buf, int size) = 0;
    virtual int write(const uint8_t *buf, int size) = 0;
    // Time-outs of the single USB transfers (ms, > 0).
    virtual void setUsbReadTimeout(int ms) = 0;
    virtual void setUsbWriteTimeout(int ms) = 0;
};

struct DeviceInfo {
    uint16_t vendor = 0;
    uint16_t product = 0;
    uint16_t bcdDevice = 0;
    uint8_t bus = 0;
    uint8_t address = 0;
};

// One look at the bus: the devices attached at that moment.
class Session {
public:
    virtual ~Session() = default;
    virtual size_t count() const = 0;
    virtual DeviceInfo info(size_t i) const = 0;
    // The product and serial string descriptors; false when the device cannot
    // be opened for them (no permission, gone).
    virtual bool readStrings(size_t i, std::string &description, std::string &serial) = 0;
    // Opens device i; a session opens at most one device, and lists none afterwards.
    virtual std::unique_ptr<Port> open(size_t i) = 0;
};

class Usb {
public:
    virtual ~Usb() = default;
    // Null when there is no USB to look at (libusb cannot start).
    virtual std::unique_ptr<Session> scan() = 0;
    // Monotonic milliseconds, and a sleep on the same clock.
    virtual int64_t nowMs() = 0;
    virtual void sleepMs(int64_t ms) = 0;
};

// libusb and libftdi1 as they are, with the steady clock.
Usb &systemUsb();

} // namespace kx40::ftdi

#endif
