// The seam on the real libusb and libftdi1.

#include "ftdi_seam.h"

#include <ftdi.h>
#include <libusb.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

namespace kx40::ftdi {

namespace {

struct FtdiFree {
    void operator()(ftdi_context *c) const { ftdi_free(c); } // closes the device, ends libusb
};
using FtdiPtr = std::unique_ptr<ftdi_context, FtdiFree>;

struct DeviceListFree {
    void operator()(libusb_device **list) const { libusb_free_device_list(list, 1); }
};
using DeviceListPtr = std::unique_ptr<libusb_device *, DeviceListFree>;

// The first line of a sysfs attribute file, empty if there is none.
std::string sysfsLine(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Bus and port path, as the kernel names the device in sysfs.
UsbPort portOf(libusb_device *dev)
{
    uint8_t ports[8]; // USB allows at most seven tiers below the root hub
    const int n = libusb_get_port_numbers(dev, ports, int(sizeof ports));
    UsbPort port;
    port.bus = libusb_get_bus_number(dev);
    if (n > 0)
        port.path.assign(ports, ports + n);
    return port;
}

// /sys/bus/usb/devices/<bus>-<port>.<port>...: the kernel's name of a device,
// where it shows the strings it read at enumeration to every user.
std::string sysfsDir(libusb_device *dev)
{
    uint8_t ports[8];
    const int n = libusb_get_port_numbers(dev, ports, int(sizeof ports));
    if (n <= 0)
        return {};
    std::string dir("/sys/bus/usb/devices/");
    dir.append(std::to_string(libusb_get_bus_number(dev))).append(1, '-');
    for (int i = 0; i < n; ++i) {
        if (i)
            dir.append(1, '.');
        dir.append(std::to_string(ports[i]));
    }
    return dir;
}

class SystemPort final : public Port {
public:
    explicit SystemPort(FtdiPtr ctx) : m_ctx(std::move(ctx)) {}
    ~SystemPort() override { ftdi_usb_close(m_ctx.get()); } // releases the interface

    int setBaudrate(int baud) override
    {
        if (m_gone)
            return kPortGone;
        const int r = ftdi_set_baudrate(m_ctx.get(), baud);
        return r == -1 ? kPortRefused : status(r); // -1: no divisor for that rate
    }
    bool bitbangFlag() const override { return m_ctx->bitbang_enabled != 0; }
    void setBitbangFlag(bool on) override { m_ctx->bitbang_enabled = on ? 1 : 0; }
    int setLineProperty(int bits, int stopBits, int parity) override
    {
        if (m_gone)
            return kPortGone;
        return status(ftdi_set_line_property2(m_ctx.get(), ftdi_bits_type(bits),
                                              ftdi_stopbits_type(stopBits),
                                              ftdi_parity_type(parity), BREAK_OFF));
    }
    int disableFlowControl() override
    {
        if (m_gone)
            return kPortGone;
        return status(ftdi_setflowctrl(m_ctx.get(), SIO_DISABLE_FLOW_CTRL));
    }
    int setDtrRts(bool dtr, bool rts) override
    {
        if (m_gone)
            return kPortGone;
        return status(ftdi_setdtr_rts(m_ctx.get(), dtr, rts));
    }
    int setDtr(bool on) override { return m_gone ? kPortGone : status(ftdi_setdtr(m_ctx.get(), on)); }
    int setRts(bool on) override { return m_gone ? kPortGone : status(ftdi_setrts(m_ctx.get(), on)); }
    int setLatencyTimer(uint8_t ms) override
    {
        if (m_gone)
            return kPortGone;
        return status(ftdi_set_latency_timer(m_ctx.get(), ms));
    }
    int setEventChar(uint8_t c, bool on) override
    {
        if (m_gone)
            return kPortGone;
        return status(ftdi_set_event_char(m_ctx.get(), c, on ? 1 : 0));
    }
    int setBitmode(uint8_t mask, uint8_t mode) override
    {
        if (m_gone)
            return kPortGone;
        return status(ftdi_set_bitmode(m_ctx.get(), mask, mode));
    }
    int flush(bool rx, bool tx) override
    {
        if (m_gone)
            return kPortGone;
        ftdi_context *c = m_ctx.get();
        return status(rx && tx ? ftdi_tcioflush(c) : rx ? ftdi_tciflush(c) : ftdi_tcoflush(c));
    }
    int read(uint8_t *buf, int size) override
    {
        return m_gone ? kPortGone : status(ftdi_read_data(m_ctx.get(), buf, size));
    }
    int write(const uint8_t *buf, int size) override
    {
        return m_gone ? kPortGone : status(ftdi_write_data(m_ctx.get(), buf, size));
    }
    void setUsbReadTimeout(int ms) override { m_ctx->usb_read_timeout = ms; }
    void setUsbWriteTimeout(int ms) override { m_ctx->usb_write_timeout = ms; }
    int readEeprom(int word) override
    {
        unsigned short value = 0;
        const int r = ftdi_read_eeprom_location(m_ctx.get(), word, &value);
        return r < 0 ? status(r) : int(value);
    }
    void waitForData(int64_t pollNs, int64_t) override
    {
        if (pollNs > 0)
            std::this_thread::sleep_for(std::chrono::nanoseconds(pollNs));
    }

private:
    // A count passes; a failure is told apart: the converter has left the
    // bus, or a transfer failed.  libftdi answers most failures with codes
    // of its own (-1 "bulk write failed", -2 or -3 "USB device unavailable")
    // whatever libusb said, so the device is asked once more directly; a
    // converter found gone stays gone, and every later call fails at once
    // without touching USB.
    int status(int r)
    {
        if (r >= 0)
            return r;
        if (m_gone || r == LIBUSB_ERROR_NO_DEVICE || r == -666) { // -666: no device handle
            m_gone = true;
            return kPortGone;
        }
        uint8_t modem[2];
        if (m_ctx->usb_dev &&
            libusb_control_transfer(m_ctx->usb_dev, FTDI_DEVICE_IN_REQTYPE,
                                    SIO_POLL_MODEM_STATUS_REQUEST, 0, uint16_t(m_ctx->index),
                                    modem, sizeof modem, kProbeTimeoutMs) == LIBUSB_ERROR_NO_DEVICE) {
            m_gone = true;
            return kPortGone;
        }
        return kPortFailed;
    }

    static constexpr unsigned kProbeTimeoutMs = 100; // the chip answers control requests at once

    FtdiPtr m_ctx;
    bool m_gone = false;
};

class SystemSession final : public Session {
public:
    SystemSession(FtdiPtr ctx, DeviceListPtr list, std::vector<libusb_device *> devices)
        : m_ctx(std::move(ctx)), m_list(std::move(list)), m_devices(std::move(devices))
    {
        for (libusb_device *dev : m_devices) {
            DeviceInfo info;
            libusb_device_descriptor desc{};
            if (libusb_get_device_descriptor(dev, &desc) == 0) {
                info.vendor = desc.idVendor;
                info.product = desc.idProduct;
                info.bcdDevice = desc.bcdDevice;
            }
            info.bus = libusb_get_bus_number(dev);
            info.address = libusb_get_device_address(dev);
            info.port = portOf(dev);
            m_infos.push_back(info);
        }
    }

    size_t count() const override { return m_devices.size(); }
    DeviceInfo info(size_t i) const override { return m_infos.at(i); }

    Strings readStrings(size_t i, std::string &description, std::string &serial) override
    {
        if (!m_ctx || i >= m_devices.size())
            return Strings::Failed;
        char desc[128] = {};
        char ser[128] = {};
        const int r = ftdi_usb_get_strings2(m_ctx.get(), m_devices[i], nullptr, 0, desc,
                                            int(sizeof desc), ser, int(sizeof ser));
        dropStrayHandle();
        if (r < 0) {
            // libftdi does not say why: an open of our own does.
            libusb_device_handle *h = nullptr;
            const int o = libusb_open(m_devices[i], &h);
            if (o == 0)
                libusb_close(h);
            if (o != LIBUSB_ERROR_ACCESS)
                return Strings::Failed;
            const std::string dir = sysfsDir(m_devices[i]);
            if (!dir.empty()) {
                serial = sysfsLine(dir + "/serial");
                description = sysfsLine(dir + "/product");
            }
            return Strings::NoAccess;
        }
        desc[sizeof desc - 1] = '\0';
        ser[sizeof ser - 1] = '\0';
        description = desc;
        serial = ser;
        return Strings::Read;
    }

    std::unique_ptr<Port> open(size_t i) override
    {
        if (!m_ctx || i >= m_devices.size())
            return nullptr;
        if (ftdi_usb_open_dev(m_ctx.get(), m_devices[i]) < 0) {
            dropStrayHandle();
            return nullptr;
        }
        // The open device holds its own reference; the list is done with.
        m_devices.clear();
        m_infos.clear();
        m_list.reset();
        return std::make_unique<SystemPort>(std::move(m_ctx));
    }

private:
    // Some failure paths of libftdi leave a device handle in the context, and
    // the next call would then use it for another device.
    void dropStrayHandle()
    {
        if (m_ctx && m_ctx->usb_dev) {
            libusb_close(m_ctx->usb_dev);
            ftdi_set_usbdev(m_ctx.get(), nullptr);
        }
    }

    FtdiPtr m_ctx;       // declared first: outlives the list of its devices
    DeviceListPtr m_list;
    std::vector<libusb_device *> m_devices;
    std::vector<DeviceInfo> m_infos;
};

class SystemUsb final : public Usb {
public:
    std::unique_ptr<Session> scan() override
    {
        // Each look gets its own libusb session, which an opened port keeps.
        FtdiPtr ctx(ftdi_new());
        if (!ctx)
            return nullptr;
        // A converter the kernel's serial driver had goes back to it on close.
        ctx->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
        libusb_device **raw = nullptr;
        const ssize_t n = libusb_get_device_list(ctx->usb_ctx, &raw);
        if (n < 0)
            return nullptr;
        DeviceListPtr list(raw);
        std::vector<libusb_device *> devices(raw, raw + n);
        return std::make_unique<SystemSession>(std::move(ctx), std::move(list), std::move(devices));
    }

    int64_t nowNs() override
    {
        using namespace std::chrono;
        return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
    }

    void sleepNs(int64_t ns) override
    {
        if (ns > 0)
            std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
    }
};

} // namespace

Transport transport()
{
    static SystemUsb usb;
    return {usb, nullptr};
}

} // namespace kx40::ftdi
