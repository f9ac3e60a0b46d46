// The simulated KX40 controller: reset wiring on the converter's CBUS lines,
// the application, and the serial ISP bootloader with its Intel HEX records.

#include "sim.h"

#include <algorithm>
#include <cstdio>

namespace kx40::sim {
namespace {

/* CBUS bit-bang mask: high nibble = line driven, low nibble = level.
 *
 *   bit  7    6    5    4    3    2    1    0
 *        D3   D2   D1   D0   L3   L2   L1   L0
 *
 * Line 1 driven high holds the controller in reset.  When reset is let go
 * while line 2 is driven low, the controller starts its bootloader.
 */
constexpr uint8_t kLine1Reset = 0x22;
constexpr uint8_t kLine2DrivenMask = 0x44;
constexpr uint8_t kLine2Low = 0x40;

constexpr Framing kBootloaderFraming = kFraming8N2;

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string hex2(unsigned v)
{
    char b[3];
    std::snprintf(b, sizeof b, "%02X", v & 0xFF);
    return b;
}

const std::string kOk = ".\r\n";
const std::string kBadRecord = "X\r\n";

} // namespace

Unit::Unit()
{
    eeprom.fill(0xFF);
    flash.fill(0xFF);
}

void Unit::fillEeprom(const std::vector<uint8_t> &bytes, size_t at)
{
    for (size_t i = 0; i < bytes.size() && at + i < eeprom.size(); ++i)
        eeprom[at + i] = bytes[i];
}

void Unit::powerOn(int64_t now)
{
    state_ = UnitState::Application;
    resetHeld_ = false;
    synced_ = false;
    record_.clear();
    muted_ = false;
    txFree_ = now;
    busyUntil_ = 0;
    ++applicationStarts;
}

void Unit::cbusChanged(bool bitbang, uint8_t mask, int64_t now)
{
    const bool reset = bitbang && (mask & kLine1Reset) == kLine1Reset;
    if (reset == resetHeld_)
        return;
    resetHeld_ = reset;
    record_.clear();
    muted_ = false;
    synced_ = false;
    if (reset) {
        state_ = UnitState::Reset;
        if (line_)
            line_->cancelAfter(now); // a controller in reset stops sending
        txFree_ = now;
        busyUntil_ = 0;
        return;
    }
    const bool bootLine = bitbang && (mask & kLine2DrivenMask) == kLine2Low;
    if (bootLine) {
        state_ = UnitState::Bootloader;
        readyAt_ = now + int64_t(bootMs) * kNsPerMs;
    } else {
        state_ = UnitState::Application;
        ++applicationStarts;
    }
    txFree_ = std::max(txFree_, now);
}

void Unit::send(std::string s, int64_t earliest)
{
    if (outputFilter)
        outputFilter(s);
    if (!line_)
        return;
    const int64_t ct = line_->charTimeNs(kBootloaderFraming.baud);
    for (char ch : s) {
        const int64_t start = std::max(earliest, txFree_);
        txFree_ = start + ct;
        line_->fromUnit(uint8_t(ch), txFree_, kBootloaderFraming);
    }
}

// Faults that cut a record short (NoAnswer, Unplug) strike as soon as its type
// is known, unless they wait for a data byte; the others once it is complete.
UnitFault *Unit::strike(int type, int firstData, bool early)
{
    for (UnitFault &f : faults) {
        const bool cuts = f.kind == UnitFaultKind::NoAnswer || f.kind == UnitFaultKind::Unplug;
        if (early != (cuts && f.firstData < 0))
            continue;
        if (f.recordType >= 0 && f.recordType != type)
            continue;
        if (f.firstData >= 0 && f.firstData != firstData)
            continue;
        const int hit = f.hits++;
        if (hit >= f.skip && (f.times < 0 || hit < f.skip + f.times))
            return &f;
    }
    return nullptr;
}

void Unit::hostByte(uint8_t c, int64_t at, const Framing &hostFraming)
{
    if (state_ != UnitState::Bootloader)
        return; // the application ignores the line; a controller in reset hears nothing
    if (at < readyAt_ || !(hostFraming == kBootloaderFraming))
        return; // not listening yet, or a framing error: the character is lost
    if (at < busyUntil_)
        return; // busy erasing or programming: nobody reads the UART

    if (!synced_) {
        if (c != 'U')
            return;
        if (syncIgnored != 0) {
            if (syncIgnored > 0)
                --syncIgnored;
            return;
        }
        synced_ = true;
        send("U", at);
        return;
    }

    if (c == ':') {
        record_.assign(1, ':'); // (not = ":": GCC 12 warns falsely there)
        muted_ = false;
    } else if (!record_.empty()) {
        record_ += char(c);
    }

    // The record's type is known with its ninth character: faults that cut
    // the answer short strike from there on.
    if (record_.size() == 9) {
        const int hi = hexValue(record_[7]), lo = hexValue(record_[8]);
        const UnitFault *f = hi >= 0 && lo >= 0 ? strike(hi * 16 + lo, -1, true) : nullptr;
        if (f && f->kind == UnitFaultKind::Unplug) {
            if (line_)
                line_->unplugNow();
            return;
        }
        if (f)
            muted_ = true;
    }

    if (muted_)
        return;

    // A record is complete at 11 + 2n characters; a bad count ends it at once.
    size_t expected = 0;
    if (record_.size() >= 3) {
        const int hi = hexValue(record_[1]), lo = hexValue(record_[2]);
        expected = hi < 0 || lo < 0 ? 3 : size_t(11 + 2 * (hi * 16 + lo));
    }
    const bool complete = expected != 0 && record_.size() == expected;
    if (!complete) {
        send(std::string(1, char(c)), at);
        return;
    }
    processRecord(at, c);
}

void Unit::processRecord(int64_t at, uint8_t lastChar)
{
    const std::string rec = record_;
    record_.clear();

    // Decode and check the record.
    std::vector<uint8_t> bytes;
    bool valid = true;
    for (size_t i = 1; i + 1 < rec.size(); i += 2) {
        const int hi = hexValue(rec[i]);
        const int lo = hexValue(rec[i + 1]);
        if (hi < 0 || lo < 0) {
            valid = false;
            break;
        }
        bytes.push_back(uint8_t(hi * 16 + lo));
    }
    uint8_t sum = 0;
    for (uint8_t b : bytes)
        sum = uint8_t(sum + b);
    valid = valid && sum == 0;

    const int n = valid ? bytes[0] : 0;
    const unsigned address = valid ? (unsigned(bytes[1]) << 8 | bytes[2]) : 0;
    const int type = valid ? bytes[3] : -1;
    const std::vector<uint8_t> data =
        valid ? std::vector<uint8_t>(bytes.begin() + 4, bytes.begin() + 4 + n)
              : std::vector<uint8_t>();
    const int first = data.empty() ? -1 : data[0];

    const UnitFault *fault = valid ? strike(type, first, false) : nullptr;
    const UnitFaultKind kind = fault ? fault->kind : UnitFaultKind(-1);

    if (fault && kind == UnitFaultKind::Unplug) {
        if (line_)
            line_->unplugNow();
        return;
    }
    if (fault && kind == UnitFaultKind::NoAnswer)
        return;

    // Echo of the last character.
    char echo = char(lastChar);
    if (fault && kind == UnitFaultKind::WrongEcho)
        echo = echo == '0' ? '1' : '0';
    send(std::string(1, echo), at);

    if (fault && kind == UnitFaultKind::NoReply)
        return;

    const bool refused = fault && kind == UnitFaultKind::Refuse;
    std::string reply;
    unsigned busyMs = 0;
    bool startApp = false;

    if (!valid) {
        reply = kBadRecord;
    } else {
        switch (type) {
        case 0x00: // program flash
            if (refused || n > 128 || address + n > kFlashSize) {
                reply = "PERR\r\n";
            } else {
                std::copy(data.begin(), data.end(), flash.begin() + address);
                busyMs = flashBlockMs;
                reply = kOk;
            }
            break;
        case 0x07: // program EEPROM data
            if (refused || n < 1 || address + n > kEepromSize) {
                reply = "PERR\r\n";
            } else {
                std::copy(data.begin(), data.end(), eeprom.begin() + address);
                eepromWrites += n;
                busyMs = eepromByteMs * unsigned(n);
                reply = kOk;
            }
            break;
        case 0x03: // write function
            if (n == 1 && data[0] == 0x07) { // full chip erase
                if (refused) {
                    reply = "P\r\n";
                } else {
                    flash.fill(0xFF);
                    bsb = 0xFF;
                    busyMs = eraseMs;
                    reply = kOk;
                }
            } else if (n == 3 && data[0] == 0x06 && data[1] == 0x00) { // BSB
                if (refused) {
                    reply = "P\r\n";
                } else {
                    bsb = data[2];
                    busyMs = fuseMs;
                    reply = kOk;
                }
            } else if (n == 3 && data[0] == 0x0A && data[1] == 0x04) { // BLJB
                if (refused) {
                    reply = "P\r\n";
                } else {
                    bljb = data[2];
                    busyMs = fuseMs;
                    reply = kOk;
                }
            } else if (n == 4 && data[0] == 0x03 && data[1] == 0x01) { // start application
                startApp = true;
            } else {
                reply = kBadRecord;
            }
            break;
        case 0x05: // read function
            if (n == 2 && data[0] == 0x0F && data[1] == 0x00)
                reply = hex2(ispVersion) + kOk;
            else if (n == 2 && data[0] == 0x00 && data[1] <= 0x03)
                reply = hex2(data[1] == 0 ? manufacturer : device[data[1] - 1]) + kOk;
            else
                reply = kBadRecord;
            break;
        case 0x04: { // display: start, end, selector (0 flash, 2 EEPROM)
            const unsigned start = n == 5 ? (unsigned(data[0]) << 8 | data[1]) : 0;
            const unsigned end = n == 5 ? (unsigned(data[2]) << 8 | data[3]) : 0;
            const int selector = n == 5 ? data[4] : -1;
            const size_t size = selector == 0 ? kFlashSize : kEepromSize;
            if ((selector != 0 && selector != 2) || end < start || end >= size) {
                reply = kBadRecord;
                break;
            }
            // One line of up to 16 bytes each, as "\r\nAAAA=DD..", then CR LF.
            for (unsigned a = start; a <= end; ++a) {
                if ((a - start) % 16 == 0) {
                    char head[8];
                    std::snprintf(head, sizeof head, "\r\n%04X=", a);
                    reply += head;
                }
                reply += hex2(selector == 0 ? flash[a] : eeprom[a]);
            }
            reply += "\r\n";
            break;
        }
        default:
            reply = kBadRecord;
        }
    }

    if (fault && kind == UnitFaultKind::CorruptReply && !reply.empty()) {
        const auto digit = std::find_if(reply.begin(), reply.end(),
                                        [](char ch) { return hexValue(ch) >= 0; });
        if (digit != reply.end())
            *digit = 'G';
        else
            reply[0] = reply[0] == '.' ? ',' : '.';
    }
    if (fault && kind == UnitFaultKind::TruncateReply)
        reply.resize(reply.size() / 2);

    const int64_t done = at + int64_t(busyMs) * kNsPerMs;
    busyUntil_ = done;
    send(reply, done);

    if (startApp) {
        // Jumps to the application once the echo is out.
        state_ = UnitState::Application;
        synced_ = false;
        ++applicationStarts;
    }
}

} // namespace kx40::sim
