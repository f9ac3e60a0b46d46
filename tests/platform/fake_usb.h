// A fake USB bus for the real-converter backend: devices with string
// descriptors, converters that keep what the backend set, data that arrives
// at given times, a virtual clock, and faults on demand.
#ifndef KX40_TESTS_FAKE_USB_H
#define KX40_TESTS_FAKE_USB_H

#include "ftdi_seam.h"

#include <algorithm>
#include <climits>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kx40::ftdi::fake {

// One converter chip as the backend left it.
struct Chip {
    bool open = false;
    int baud = 0; // the rate the chip runs, after libftdi's x4 in bit-bang
    bool bitbangFlag = false;
    int bits = 0, stopBits = -1, parity = -1;
    bool flowOff = false;
    bool dtr = false, rts = false;
    int latency = 16;
    int eventChar = -1; // -1: off, as at power-up
    int bitmask = -1, bitmode = -1;
    std::vector<std::pair<bool, bool>> flushes; // (rx, tx) per flush
    int usbReadTimeout = 0;
    int usbWriteTimeout = 0;
    std::vector<int> writeTimeouts; // the time-out in force at each write call
    std::string written;
    int polls = 0;
    std::vector<std::string> calls; // every call into the chip, by name

    // Data from the unit: (arrival time in ms, bytes).
    std::deque<std::pair<int64_t, std::string>> incoming;
    int64_t pollCostMs = 0;  // how long one read call takes
    // The clock jumps by this much once the first read call has taken its
    // data: the thread lost the time to others (or another thread moved the
    // bench's virtual clock) between its poll and its look at the clock.
    int64_t jumpAfterFirstPollMs = 0;
    int64_t writeCostMs = 0; // how long one write call takes

    // Faults: calls that fail, by name, and with what.
    std::set<std::string> failing;
    int failResult = kPortFailed;
    size_t goneAfterBytesRead = SIZE_MAX;
    size_t failWritesAfterBytes = SIZE_MAX;
    int writeTakes = INT_MAX; // bytes one transfer takes at most

    std::vector<uint16_t> eeprom = std::vector<uint16_t>(64, 0);
};

struct Device {
    uint16_t vendor = 0x0403;
    uint16_t product = 0x8B2D;
    uint16_t bcdDevice = 0x0600;
    uint8_t bus = 1;
    uint8_t address = 0;
    kx40::ftdi::UsbPort port; // set by plug(): 1-1, 1-2, ...
    std::string serial;
    std::string description = "KX40";
    bool readable = true;  // false: its strings cannot be read (held, no answer)
    bool permitted = true; // false: this user may not open it; the system still names it
    bool openable = true; // false: held by another program
    std::shared_ptr<Chip> chip = std::make_shared<Chip>();
};

class Usb;

class Port final : public kx40::ftdi::Port {
public:
    Port(std::shared_ptr<Chip> chip, Usb &usb) : m_chip(std::move(chip)), m_usb(usb)
    {
        m_chip->open = true;
    }
    ~Port() override { m_chip->open = false; }

    int setBaudrate(int baud) override
    {
        if (int r = fault("setBaudrate"))
            return r;
        m_chip->baud = m_chip->bitbangFlag ? baud * 4 : baud; // as libftdi does
        return 0;
    }
    bool bitbangFlag() const override { return m_chip->bitbangFlag; }
    void setBitbangFlag(bool on) override { m_chip->bitbangFlag = on; }
    int setLineProperty(int bits, int stopBits, int parity) override
    {
        if (int r = fault("setLineProperty"))
            return r;
        m_chip->bits = bits;
        m_chip->stopBits = stopBits;
        m_chip->parity = parity;
        return 0;
    }
    int disableFlowControl() override
    {
        if (int r = fault("disableFlowControl"))
            return r;
        m_chip->flowOff = true;
        return 0;
    }
    int setDtrRts(bool dtr, bool rts) override
    {
        if (int r = fault("setDtrRts"))
            return r;
        m_chip->dtr = dtr;
        m_chip->rts = rts;
        return 0;
    }
    int setDtr(bool on) override
    {
        if (int r = fault("setDtr"))
            return r;
        m_chip->dtr = on;
        return 0;
    }
    int setRts(bool on) override
    {
        if (int r = fault("setRts"))
            return r;
        m_chip->rts = on;
        return 0;
    }
    int setLatencyTimer(uint8_t ms) override
    {
        if (int r = fault("setLatencyTimer"))
            return r;
        m_chip->latency = ms;
        return 0;
    }
    int setEventChar(uint8_t c, bool on) override
    {
        if (int r = fault("setEventChar"))
            return r;
        m_chip->eventChar = on ? c : -1;
        return 0;
    }
    int setBitmode(uint8_t mask, uint8_t mode) override
    {
        if (int r = fault("setBitmode"))
            return r;
        m_chip->bitmask = mask;
        m_chip->bitmode = mode;
        m_chip->bitbangFlag = mode != 0; // as libftdi does, also for CBUS
        return 0;
    }
    int flush(bool rx, bool tx) override
    {
        if (int r = fault("flush"))
            return r;
        m_chip->flushes.emplace_back(rx, tx);
        return 0;
    }
    int read(uint8_t *buf, int size) override;
    int write(const uint8_t *buf, int size) override;
    void setUsbReadTimeout(int ms) override { m_chip->usbReadTimeout = ms; }
    void setUsbWriteTimeout(int ms) override { m_chip->usbWriteTimeout = ms; }
    int readEeprom(int word) override
    {
        if (int r = fault("readEeprom"))
            return r;
        return word >= 0 && size_t(word) < m_chip->eeprom.size() ? m_chip->eeprom[size_t(word)]
                                                                   : int(kPortFailed);
    }
    void waitForData(int64_t pollNs, int64_t leftNs) override;

private:
    int fault(const char *call)
    {
        m_chip->calls.emplace_back(call);
        return m_chip->failing.count(call) ? m_chip->failResult : 0;
    }

    std::shared_ptr<Chip> m_chip;
    Usb &m_usb;
};

class Usb final : public kx40::ftdi::Usb {
public:
    std::deque<Device> devices; // keeps references from plug() valid
    bool noUsb = false; // libusb cannot start
    int64_t now = 1000;
    int64_t slept = 0;

    Device &plug(const std::string &serial, uint16_t product = 0x8B2D)
    {
        Device d;
        d.serial = serial;
        d.product = product;
        d.address = uint8_t(devices.size() + 2);
        d.port = {1, {uint8_t(devices.size() + 1)}};
        devices.push_back(d);
        return devices.back();
    }

    std::unique_ptr<kx40::ftdi::Session> scan() override;
    // Whole milliseconds: a pause is rounded up.
    int64_t nowNs() override { return now * 1000000; }
    void sleepNs(int64_t ns) override
    {
        const int64_t ms = (ns + 999999) / 1000000;
        now += ms;
        slept += ms;
    }
};

class Session final : public kx40::ftdi::Session {
public:
    Session(std::vector<Device> devices, Usb &usb) : m_devices(std::move(devices)), m_usb(usb) {}

    size_t count() const override { return m_devices.size(); }
    DeviceInfo info(size_t i) const override
    {
        const Device &d = m_devices.at(i);
        return DeviceInfo{d.vendor, d.product, d.bcdDevice, d.bus, d.address, d.port};
    }
    Strings readStrings(size_t i, std::string &description, std::string &serial) override
    {
        const Device &d = m_devices.at(i);
        if (!d.readable)
            return Strings::Failed;
        description = d.description;
        serial = d.serial;
        return d.permitted ? Strings::Read : Strings::NoAccess;
    }
    std::unique_ptr<kx40::ftdi::Port> open(size_t i) override
    {
        const Device &d = m_devices.at(i);
        if (!d.openable || !d.permitted || d.chip->open)
            return nullptr;
        auto port = std::make_unique<Port>(d.chip, m_usb);
        m_devices.clear();
        return port;
    }

private:
    std::vector<Device> m_devices;
    Usb &m_usb;
};

inline std::unique_ptr<kx40::ftdi::Session> Usb::scan()
{
    if (noUsb)
        return nullptr;
    return std::make_unique<Session>(std::vector<Device>(devices.begin(), devices.end()), *this);
}

inline int Port::read(uint8_t *buf, int size)
{
    m_chip->calls.emplace_back("read");
    // A read that polls without end makes time jump, so that it fails its
    // test instead of hanging it.
    if (++m_chip->polls > 1000000)
        m_usb.now += 1000000000;
    m_usb.now += m_chip->pollCostMs;
    int n = 0;
    auto &in = m_chip->incoming;
    while (n < size && !in.empty() && in.front().first <= m_usb.now) {
        if (m_chip->goneAfterBytesRead == 0)
            break;
        std::string &bytes = in.front().second;
        const size_t take = std::min({bytes.size(), size_t(size - n), m_chip->goneAfterBytesRead});
        std::copy_n(bytes.begin(), take, buf + n);
        bytes.erase(0, take);
        n += int(take);
        if (m_chip->goneAfterBytesRead != SIZE_MAX)
            m_chip->goneAfterBytesRead -= take;
        if (bytes.empty())
            in.pop_front();
    }
    if (n == 0 && m_chip->goneAfterBytesRead == 0)
        return kPortGone;
    m_usb.now += std::exchange(m_chip->jumpAfterFirstPollMs, 0);
    return n;
}

inline void Port::waitForData(int64_t pollNs, int64_t)
{
    m_usb.sleepNs(pollNs);
}

inline int Port::write(const uint8_t *buf, int size)
{
    m_chip->writeTimeouts.push_back(m_chip->usbWriteTimeout);
    if (int r = fault("write"))
        return r;
    if (m_chip->written.size() >= m_chip->failWritesAfterBytes)
        return kPortFailed;
    m_usb.now += m_chip->writeCostMs;
    size = std::min(size, m_chip->writeTakes);
    m_chip->written.append(reinterpret_cast<const char *>(buf), size_t(size));
    return size;
}

} // namespace kx40::ftdi::fake

#endif
