#pragma once

// Simulated converters and KX40 units behind our D2XX API.
//
// The bench is process-wide, like the converters a real library sees.  Tests
// and the demo build it through this API; the tool under test talks to it only
// through the FT_ functions of the kx40-d2xx-sim library.  Single-threaded.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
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

enum class ConverterFaultKind {
    PartialWrite,      // the write takes only `bytes` bytes and reports success
    ZeroWrite,         // the write reports success with 0 bytes taken
    FailWrite,         // the write fails, nothing taken
    RefuseLineSetting, // FT_W32_SetCommState fails, settings unchanged
    FailRead,          // the read fails with nothing read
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

class KX40_SIM_API Transcript {
public:
    std::vector<Event> events;

    void clear() { events.clear(); }
    std::vector<Event> calls(const std::string &name) const;
    size_t count(const std::string &name) const;
    std::string written() const; // every byte the converters took, in order
    std::string read() const;    // every byte handed to the host, in order
    // (mask, mode) of every accepted FT_SetBitMode.
    std::vector<std::pair<uint8_t, uint8_t>> bitModes() const;
    std::vector<std::string> callNames() const;
};

// ---------------------------------------------------------------------------

enum class UnitState { Application, Reset, Bootloader };

class Converter;
// Drives a unit from outside the bench's FT_ functions (the emulated USB chip
// under the real converter library).  Defined by its one user.
struct UnitWire;

// A KX40 controller: application and serial ISP bootloader.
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

private:
    friend class Converter;
    friend class Bench;
    friend struct HandleOps;
    friend struct UnitWire;

    void onLines(bool bitbang, uint8_t mask, int64_t now);
    void powerOn(int64_t now);
    void receive(uint8_t c, int64_t at, const Framing &hostFraming);
    void processRecord(int64_t at, uint8_t lastChar);
    void send(std::string s, int64_t earliest);
    UnitFault *strike(int type, int firstData, bool early);

    Converter *conv_ = nullptr;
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

// One converter on the bench, with or without a KX40 behind it.
class KX40_SIM_API Converter {
public:
    uint32_t id = 0;
    std::string serial;
    std::string description;
    std::unique_ptr<Unit> unit; // null for foreign devices
    std::vector<ConverterFault> faults;

    bool plugged() const { return plugged_; }
    bool isOpen() const { return open_; }
    bool dtr() const { return dtr_; }
    bool bitbang() const { return bitbang_; }
    uint8_t cbusMask() const { return cbusMask_; }
    Framing framing() const { return framing_; }

private:
    friend class Bench;
    friend class Unit;
    friend struct HandleOps;
    friend struct UnitWire;

    void deliver(uint8_t c, int64_t at, const Framing &sender);
    void cancelAfter(int64_t t);
    ConverterFault *strike(ConverterFaultKind kind);

    bool plugged_ = true;
    uint64_t attach_ = 0; // counts USB attaches: a handle lives only within one
    bool open_ = false;
    bool dtr_ = false;
    bool bitbang_ = false;
    uint8_t cbusMask_ = 0;
    Framing framing_;
    int64_t hostTxFree_ = 0;
    std::deque<RxByte> inFlight_; // sent by the unit, not yet judged by the host's UART
    std::deque<uint8_t> rx_;      // received, waiting to be read
};

class KX40_SIM_API Bench {
public:
    enum class Clock { Virtual, Real };

    static Bench &instance();

    // Empty bench, virtual clock at 0, line timing on, empty transcript.
    void reset();

    Converter &addConverter(uint32_t id, const std::string &serial,
                            const std::string &description);
    Unit &addUnit(const std::string &serial, const std::string &description = "KX40");
    Converter *find(const std::string &serial);
    Unit &unit(const std::string &serial); // the unit behind a converter; throws if none
    const std::vector<std::unique_ptr<Converter>> &converters() const { return converters_; }

    // Pulling a converter out closes nothing: the host's handle just stops working.
    // Plugging it in again powers the unit up afresh; it runs its application.
    void unplug(const std::string &serial);
    void plug(const std::string &serial);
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
    bool failCreateDeviceList = false; // FT_CreateDeviceInfoList does not answer FT_OK
    bool failGetDeviceList = false;    // FT_GetDeviceInfoList does not answer FT_OK

    Transcript transcript;
    void record(Event e);

    // Changes with every reset, so handles from an earlier bench go stale.
    uint64_t generation() const { return generation_; }

private:
    Bench() = default;
    uint64_t generation_ = 0;
    std::vector<std::unique_ptr<Converter>> converters_;
    Clock clock_ = Clock::Virtual;
    bool lineTiming_ = true;
    int64_t virtualNow_ = 0;
    int64_t realEpoch_ = 0;
};

// The fixed demo bench: three KX40 units (PGN with all switches ON and firmware
// 4.8, HWT with switches imposing settings, erased with no firmware) and one
// converter of the same vendor with another product ID.
KX40_SIM_API void buildDemoBench(Bench &bench);

} // namespace kx40::sim
