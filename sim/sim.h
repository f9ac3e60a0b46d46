#pragma once

// Simulated converters and KX40 units behind our D2XX API.
//
// The bench is process-wide, like the converters a real library sees.  Tests
// and the demo build it through this API; the tool under test talks to it only
// through the FT_ functions of the kx40-d2xx-sim library, which are the same
// code as those of the real-converter library with the bench as transport.
//
// Threads: the bench API (adding, plugging, unplugging, faults, the clock,
// the transcript) and the FT_ functions may be used from several threads at
// once; one lock guards the bench and is never held while a thread waits.
// Reading a Unit's or Converter's fields, or the transcript's events,
// directly is for a test thread while no other thread drives the bench
// (e.g. after joining them).
//
// The virtual clock only moves forward: a thread that waits until t moves it
// to max(now, t) and returns at once.  With several threads, one thread's
// wait therefore ages every other thread's pending data too, as if the
// threads had run one after another; nothing that was due before a deadline
// is lost, and no wait ever blocks.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#if defined(__GNUC__)
#define KX40_SIM_API __attribute__((visibility("default")))
#else
#define KX40_SIM_API
#endif

namespace kx40::sim {

constexpr uint32_t kKx40Id = 0x04038B2D; // vendor 0x0403, product 0x8B2D
constexpr int64_t kNsPerMs = 1000000;

// Line settings as the two ends of the wire see them.
struct Framing {
    uint32_t baud = 9600;
    uint8_t byteSize = 8;
    uint8_t parity = 0;   // 0 none, 1 odd, 2 even
    uint8_t stopBits = 0; // 0 one, 1 one and a half, 2 two
    bool operator==(const Framing &) const = default;
};
constexpr Framing kFraming8E1{38400, 8, 2, 0};
constexpr Framing kFraming8N2{38400, 8, 0, 2};

// ---------------------------------------------------------------------------
// Faults

enum class UnitFaultKind {
    NoAnswer,      // from the record's type on, nothing is echoed or answered; not executed
    WrongEcho,     // the record's last character is echoed wrong; the record still runs
    CorruptReply,  // the first hex digit (or the first character) of the reply is damaged
    TruncateReply, // only the first half of the reply is sent
    Refuse,        // the record is refused: "PERR" CR LF for programming records, "P" CR LF else
    NoReply,       // echoed, not executed, no reply
    Unplug,        // the converter is pulled out as the record's type arrives
};

// Strikes records that match recordType (and firstData, the first data byte),
// after letting `skip` matching records through, `times` times (-1: until cleared).
struct UnitFault {
    UnitFaultKind kind;
    int recordType = -1; // -1: any record
    int firstData = -1;  // -1: any data
    int skip = 0;
    int times = 1;
    int hits = 0; // matching records seen so far
};

// Each strikes an FT_ call on the converter (FT_W32_WriteFile for the write
// kinds), in the chip: the shared FT_ code sees what a real chip would give it.
enum class ConverterFaultKind {
    PartialWrite,      // the chip takes only `bytes` bytes for now: the write reports success, short
    ZeroWrite,         // the chip takes nothing for now: success with 0 bytes
    FailWrite,         // the transfer fails, nothing taken
    RefuseLineSetting, // FT_W32_SetCommState: the chip refuses the rate, settings unchanged
    FailRead,          // the read's transfer fails with nothing read
    FailBitMode,       // FT_SetBitMode fails, lines unchanged
    UnplugOnWrite,     // the write takes `bytes` bytes, then the converter is gone
};

// Strikes the matching call after `skip` such calls went through, `times` times (-1: always).
struct ConverterFault {
    ConverterFaultKind kind;
    int skip = 0;
    int times = 1;
    uint32_t bytes = 1;
    int hits = 0; // matching calls seen so far
};

// ---------------------------------------------------------------------------
// Transcript: everything the host did, in order.

struct Event {
    int64_t timeNs = 0;
    std::string serial;      // converter the call was made on; empty for list calls
    std::string call;        // the FT_ function's name
    std::vector<int64_t> args;
    std::string data;        // bytes written or read, the serial number of an open
    int64_t result = 0;
};

// Recorded by the shared FT_ code at the end of every call on the simulated
// library: the calls, their arguments, raw line settings, bytes each way.
//
// Every event is kept by default, for the tests that read them.  A program
// that runs for hours and reads none (the demos) bounds it with keep().
class KX40_SIM_API Transcript {
public:
    static constexpr size_t kKeepAll = SIZE_MAX;

    std::vector<Event> events; // oldest first

    // From now on keep only the newest `newest` events (0: record nothing,
    // kKeepAll: every event).  Dropping the oldest costs a move of the rest,
    // so a bound other than 0 or kKeepAll is meant to be small.
    void keep(size_t newest);
    size_t kept() const { return limit_; }
    void add(Event e); // the newest event, within the bound

    void clear() { events.clear(); }
    std::vector<Event> calls(const std::string &name) const;
    size_t count(const std::string &name) const;
    std::string written() const; // every byte the converters took, in order
    std::string read() const;    // every byte handed to the host, in order
    // (mask, mode) of every accepted FT_SetBitMode.
    std::vector<std::pair<uint8_t, uint8_t>> bitModes() const;
    std::vector<std::string> callNames() const;

private:
    size_t limit_ = kKeepAll;
};

// ---------------------------------------------------------------------------

enum class UnitState { Application, Reset, Bootloader };

// What a unit is wired to: a converter's UART and CBUS pins on the bench, or
// any other model of the host side (an emulated USB chip, for one).
class KX40_SIM_API UnitLine {
public:
    virtual ~UnitLine() = default;
    // A character from the unit reaches the host side's UART at atNs.
    virtual void fromUnit(uint8_t c, int64_t atNs, const Framing &framing) = 0;
    // The unit stopped sending (held in reset): what is due after atNs never comes.
    virtual void cancelAfter(int64_t atNs) = 0;
    // The unit's Unplug fault: the converter leaves the bus.
    virtual void unplugNow() = 0;
    // How long one character takes on the wire at baud; 0: no line timing.
    virtual int64_t charTimeNs(uint32_t baud) const = 0;
};

// A KX40 controller: application and serial ISP bootloader.
//
// Driven from outside by three calls (the bench makes them under its lock;
// another host model makes them from one thread): a character from the host
// with the framing it was sent with, a change of the CBUS lines as the pins
// see them, and power-on.  Its output goes to the attached UnitLine.
class KX40_SIM_API Unit {
public:
    static constexpr size_t kEepromSize = 2048;
    static constexpr size_t kFlashSize = 65536;

    // Identity the bootloader reports.
    uint8_t ispVersion = 0x1D;
    uint8_t manufacturer = 0x58;
    std::array<uint8_t, 3> device{0xD7, 0xEC, 0xEF};
    uint8_t bsb = 0xFF;
    uint8_t bljb = 0xFF;

    std::array<uint8_t, kEepromSize> eeprom{};
    std::array<uint8_t, kFlashSize> flash{};

    // Modelled device times, ms.
    unsigned bootMs = 10;       // reset released until the bootloader listens
    unsigned eraseMs = 1200;    // full chip erase
    unsigned flashBlockMs = 8;  // one flash record of up to 128 bytes
    unsigned eepromByteMs = 10; // one EEPROM byte
    unsigned fuseMs = 12;       // BSB or BLJB
    unsigned startAppMs = 5;    // start record echoed until the application runs

    // Faults.
    int syncIgnored = 0;                          // "U"s the bootloader leaves unanswered; -1: all
    std::vector<UnitFault> faults;
    std::function<void(std::string &)> outputFilter; // sees every chunk the unit sends

    // Observations.
    UnitState state() const { return state_; }
    bool synced() const { return synced_; }
    int applicationStarts = 0; // times the application was started (reset or start record)
    int eepromWrites = 0;      // EEPROM bytes programmed

    Unit();
    void fillEeprom(const std::vector<uint8_t> &bytes, size_t at = 0);

    // The host side.
    void attach(UnitLine *line) { line_ = line; }
    void powerOn(int64_t nowNs);
    // A character whose stop bit reaches the unit at atNs.
    void hostByte(uint8_t c, int64_t atNs, const Framing &hostFraming);
    // CBUS lines in bit-bang mask form (high nibble driven, low nibble level)
    // as they reach the pins; bitbang false: none driven.
    void cbusChanged(bool bitbang, uint8_t mask, int64_t nowNs);

private:
    void processRecord(int64_t at, uint8_t lastChar);
    void send(std::string s, int64_t earliest);
    UnitFault *strike(int type, int firstData, bool early);

    UnitLine *line_ = nullptr;
    UnitState state_ = UnitState::Application;
    bool resetHeld_ = false;
    int64_t readyAt_ = 0;
    bool synced_ = false;
    std::string record_;     // record being received, from ':'
    bool muted_ = false;     // NoAnswer struck the current record
    int64_t txFree_ = 0;     // when the unit's transmitter is free
    int64_t busyUntil_ = 0;  // erasing or programming: characters are lost
};

struct RxByte {
    uint8_t c;
    int64_t at;      // arrival at the converter, ns
    Framing framing; // framing the sender used
};

// The converter's own EEPROM, FT232R layout, 64 words.
constexpr size_t kConverterEepromWords = 64;
using ConverterEeprom = std::array<uint16_t, kConverterEepromWords>;
constexpr uint8_t kCbusIo = 0xA;     // CBUS pin function: I/O (bit-bang)
constexpr uint8_t kCbusPwren = 0x1;  // CBUS pin function: PWREN#
constexpr uint8_t kCbusSleep = 0x5;  // CBUS pin function: SLEEP#

// One converter on the bench, with or without a KX40 behind it.
class KX40_SIM_API Converter : public UnitLine {
public:
    static constexpr size_t kTxFifo = 128; // bytes the chip buffers towards the unit
    static constexpr size_t kRxPacket = 62; // payload of one 64-byte USB packet

    uint32_t id = 0;
    std::string serial;
    std::string description;
    std::unique_ptr<Unit> unit; // null for foreign devices
    std::vector<ConverterFault> faults;
    // Attached, but this user may not open it: listed with FT_FLAGS_NO_PERMISSION.
    bool noPermission = false;
    // As the maker programmed it: CBUS0..2 I/O, CBUS3 PWREN#, CBUS4 SLEEP#.
    ConverterEeprom eeprom{};

    // Sets CBUS pin `line` (0..4) to a function and keeps the checksum valid.
    void setCbusFunction(int line, uint8_t function);
    static ConverterEeprom defaultEeprom(uint32_t id, const std::string &serial);
    static uint16_t eepromChecksum(const ConverterEeprom &e);

    bool plugged() const { return plugged_; }
    bool isOpen() const { return open_; }
    bool dtr() const { return dtr_; }
    bool rts() const { return rts_; }
    bool bitbang() const { return bitbang_; }
    uint8_t cbusMask() const { return cbusMask_; } // as the host set it
    Framing framing() const { return framing_; }
    unsigned latencyTimerMs() const { return latencyMs_; } // as the host set it
    int eventChar() const { return eventCharOn_ ? eventChar_ : -1; } // -1: off, as at power-up
    uint8_t usbAddress() const { return address_; }
    // The USB port it is plugged into, as sysfs names it ("1-1.3").
    const std::string &port() const { return port_; }
    // The bytes the chip sent towards the unit in the last write call.
    const std::string &wireOut() const { return wireOut_; }

    // UnitLine, for the unit behind it.
    void fromUnit(uint8_t c, int64_t atNs, const Framing &framing) override;
    void cancelAfter(int64_t atNs) override;
    void unplugNow() override;
    int64_t charTimeNs(uint32_t baud) const override;

private:
    friend class Bench;
    friend struct ChipOps;
    friend class SimPort;
    friend class SimSession;

    ConverterFault *strike(ConverterFaultKind kind);

    bool plugged_ = true;
    uint64_t attach_ = 0; // counts USB attaches: a port lives only within one
    uint8_t bus_ = 1, address_ = 0; // a fresh USB address at every attach
    std::string port_;
    uint8_t portBus_ = 0;
    std::vector<uint8_t> portPath_;
    bool open_ = false;
    bool dtr_ = false;
    bool rts_ = false;
    bool bitbang_ = false;
    uint8_t cbusMask_ = 0;
    unsigned latencyMs_ = 16;
    bool eventCharOn_ = false;
    uint8_t eventChar_ = 0;
    Framing framing_;
    int64_t hostTxFree_ = 0;
    std::deque<RxByte> inFlight_; // sent by the unit, not yet judged by the host's UART
    std::deque<RxByte> rx_;       // received into the chip's FIFO, waiting to be read
    std::string wireOut_;
};

class KX40_SIM_API Bench {
public:
    enum class Clock { Virtual, Real };
    static constexpr int kLatencyAsSet = -1;

    static Bench &instance();

    // Empty bench, virtual clock at 0, line timing on, latency timers 0,
    // empty transcript that keeps every event.
    void reset();

    // How long every chip holds a short reply: kLatencyAsSet, the timer the
    // host set (16 ms at power-up); or this many ms, whatever the host set.
    // Tests that are not about it run at 0.
    void setLatencyTimer(int ms) { latencyOverride_ = ms; }
    int latencyTimer() const { return latencyOverride_; }

    // The lock guarding everything on the bench (recursive).
    std::recursive_mutex &mutex() const { return mutex_; }

    // A converter is plugged into `port` ("1-1.3"), or by default into the
    // next free one of 1-1.1 to 1-1.15, then 1-2.1 and so on.  Throws
    // std::invalid_argument for a port that is not of that form or is taken.
    Converter &addConverter(uint32_t id, const std::string &serial,
                            const std::string &description, const std::string &port = {});
    Unit &addUnit(const std::string &serial, const std::string &description = "KX40");
    // The same, with its data EEPROM filled from address 0 before any other
    // thread can see the unit.
    Unit &addUnit(const std::string &serial, const std::string &description,
                  const std::vector<uint8_t> &eeprom, const std::string &port = {});
    Converter *find(const std::string &serial);
    Unit &unit(const std::string &serial); // the unit behind a converter; throws if none
    const std::vector<std::unique_ptr<Converter>> &converters() const { return converters_; }

    // Pulling a converter out closes nothing: the host's handle just stops working.
    // Plugging it in again powers the unit up afresh; it runs its application.
    // Plugging into another port moves the converter there.  False, and
    // nothing changed, for a port that is not of the form "1-1.3" or that
    // another plugged converter takes.
    void unplug(const std::string &serial);
    bool plug(const std::string &serial, const std::string &port = {});
    void clearFaults(); // every fault of every converter and unit

    // Time.
    void setClock(Clock clock);
    Clock clock() const { return clock_; }
    void setLineTiming(bool on); // 11 bit times a character at the host's baud rate
    int64_t nowNs() const;
    double nowMs() const { return double(nowNs()) / kNsPerMs; }
    void waitUntil(int64_t t);
    void sleepMs(unsigned ms);
    static void sleepSeam(unsigned ms) { instance().sleepMs(ms); } // for kx40::setSleepFunction
    int64_t charTimeNs(uint32_t baud) const;

    // Faults of the library's device list.
    std::atomic<bool> failCreateDeviceList{false}; // FT_CreateDeviceInfoList does not answer FT_OK
    std::atomic<bool> failGetDeviceList{false};    // FT_GetDeviceInfoList does not answer FT_OK

    Transcript transcript;
    void record(Event e);
    // transcript.keep(newest) under the bench lock, for a program whose
    // threads are already calling.
    void keepTranscript(size_t newest);

    // Changes with every reset, so handles from an earlier bench go stale.
    uint64_t generation() const { return generation_; }

private:
    friend struct ChipOps;
    friend class Converter;
    Bench() = default;
    void attachUsb(Converter &c);
    bool portTaken(const std::string &port, const Converter *besides) const;

    mutable std::recursive_mutex mutex_;
    std::atomic<uint64_t> generation_{0};
    std::vector<std::unique_ptr<Converter>> converters_;
    std::atomic<Clock> clock_{Clock::Virtual};
    std::atomic<bool> lineTiming_{true};
    std::atomic<int> latencyOverride_{kLatencyAsSet};
    std::atomic<int64_t> virtualNow_{0};
    std::atomic<int64_t> realEpoch_{0};
    uint32_t usbAttaches_ = 0; // never reset: a stale handle never meets a new device's address
};

// "2-1.3": bus 2, port 1 of the root hub, port 3 of the hub there.  Numbers
// 1 to 255, up to seven ports.  False for anything else.
KX40_SIM_API bool parseUsbPort(const std::string &text, uint8_t &bus, std::vector<uint8_t> &path);

// The fixed demo bench: three KX40 units (PGN with all switches ON and firmware
// 4.8, HWT with switches imposing settings, erased with no firmware) and one
// converter of the same vendor with another product ID.
KX40_SIM_API void buildDemoBench(Bench &bench);

} // namespace kx40::sim
