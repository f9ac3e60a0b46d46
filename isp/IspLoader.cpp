/*
 * Speaks the unit's bootloader protocol over a CSerialLink. Each command becomes an upper-case hex
 * record that is written, read back as an echo and answered by a reply that is checked character
 * by character. m_faultCount counts the converter failures that were named; each exchange takes a
 * snapshot of it, so a later time-out text never replaces the converter's own cause. Entry drives
 * the converter's control lines through a reset pattern, then exchanges a "U" at parity 0. Slow
 * commands raise the read time-out and put back the previous value before returning.
 */
#include "IspLoader.h"

#include "Progress.h"
#include "SerialLink.h"
#include "sleep.h"

#include <algorithm>
#include <cstdio>

namespace {

// Upper case only, matching nibble(): a reply digit in lower case is not accepted.
const char kHexDigits[] = "0123456789ABCDEF";

const char kEchoWrong[] = "Echo wrong in sendIspRecord()";
const char kValueWrong[] = "Value wrong in getIspB()";
const char kResultTimeout[] = "Timeout in getIspResult()";
const char kProgramTimeout[] = "Timeout in setIspProgram()";
const char kBlankCheckTimeout[] = "Timeout in doIspBlankCheck()";
// Causes of failures that set no text of their own.
const char kNoSync[] = "The bootloader did not answer \"U\"";
const char kNoEcho[] = "The unit did not echo the record";
const char kRefused[] = "The unit refused the record";
const char kConverterGone[] = "The USB converter has left the bus";
const char kWriteFailed[] = "Writing to the USB converter failed";
const char kReadFailed[] = "Reading from the USB converter failed";
const char kLinesFailed[] = "The USB converter did not take the control-line setting";
const char kLineSettingFailed[] = "The USB converter did not take the line setting";

constexpr uint8_t kTypeFlash = 0x00;
constexpr uint8_t kTypeWrite = 0x03;
constexpr uint8_t kTypeDisplay = 0x04;
constexpr uint8_t kTypeRead = 0x05;
constexpr uint8_t kSelectFlash = 0x00;
constexpr uint8_t kSelectEeprom = 0x02;
constexpr unsigned kDisplayPiece = 16; // bytes per display request

// Reset pattern waits, ms.
constexpr unsigned kResetHoldMs = 5;
constexpr unsigned kBootSelectMs = 10;
constexpr unsigned kBootStartMs = 30;
constexpr unsigned kStartApplicationMs = 100;

constexpr uint8_t kSyncChar = 0x55; // "U"

// High nibble first: 0x3A appends "3A".
void appendHex(std::string &s, uint8_t v)
{
    s += kHexDigits[v >> 4];
    s += kHexDigits[v & 0x0F];
}

// Anything other than 0-9 and A-F, lower case included, gives -1, which getIspB rejects.
int nibble(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

CIspLoader::CIspLoader(CSerialLink *link) : m_link(link) {}

CIspLoader::~CIspLoader()
{
    if (m_link)
        m_link->closeIfOpen();
}

// ---------------------------------------------------------------------------
// Link access.  A loader without a link behaves like one whose unit is gone.

int CIspLoader::converterGone() const
{
    return !m_link || m_link->isGone();
}

void CIspLoader::goneFault()
{
    m_error = kConverterGone;
    ++m_faultCount;
}

void CIspLoader::pause(unsigned ms)
{
    if (!converterGone())
        kx40::sleepMs(ms);
}

void CIspLoader::converterFault(const char *text)
{
    const DWORD fault = m_link ? m_link->takeFault() : DWORD(FT_ERROR_DEVICE_NOT_CONNECTED);
    if (!fault)
        return; // a short read: a time-out, named by the caller
    m_error = fault == FT_ERROR_DEVICE_NOT_CONNECTED ? kConverterGone : text;
    // Counting it lets setTimeoutText, using a snapshot taken earlier, see that this text is the
    // cause.
    ++m_faultCount;
}

// A time-out's text, unless the converter itself failed since `faults` was
// counted: that failure is the cause, and its text stands.
void CIspLoader::setTimeoutText(const char *text, unsigned faults)
{
    // Example: snapshot 3, then a read that failed with the converter gone. The count is now 4, so
    // "left the bus" stays instead of the time-out text.
    if (m_faultCount == faults)
        m_error = text;
}

int CIspLoader::writeText(const std::string &text)
{
    if (converterGone()) {
        goneFault();
        return 0;
    }
    if (m_link->writeText(text.c_str(), DWORD(text.size())))
        return 1;
    converterFault(kWriteFailed);
    return 0;
}

int CIspLoader::readExact(void *buffer, unsigned count)
{
    if (converterGone()) {
        goneFault();
        return 0;
    }
    if (m_link->readExact(buffer, count))
        return 1;
    converterFault(kReadFailed);
    return 0;
}

unsigned CIspLoader::setReadTimeout(unsigned ms)
{
    return m_link ? m_link->setReadTimeout(ms) : 0;
}

int CIspLoader::setParity(int *previous, int parity)
{
    if (converterGone()) {
        goneFault();
        return 0;
    }
    if (m_link->setParity(previous, parity))
        return 1;
    converterFault(kLineSettingFailed);
    return 0;
}

// ---------------------------------------------------------------------------
// Record layer

int CIspLoader::sendIspRecord(uint8_t n, uint16_t address, uint8_t type, const uint8_t *data)
{
    // ":" count, address, type, data, checksum; upper-case hex, no terminator.
    std::string text = ":";
    // Worked example: getIspVersion sends n 2, address 0, type 5 and data 0F 00. The bytes sum to
    // 0x16, the checksum is 0x100 - 0x16 = 0xEA, and the text is ":020000050F00EA".
    const uint8_t head[] = {n, uint8_t(address >> 8), uint8_t(address & 0xFF), type};
    uint8_t sum = 0;
    for (uint8_t b : head) {
        appendHex(text, b);
        sum = uint8_t(sum + b);
    }
    for (unsigned i = 0; i < n; ++i) {
        appendHex(text, data[i]);
        sum = uint8_t(sum + data[i]);
    }
    // All bytes plus the checksum add to 0 modulo 256. A sum of 0 gives 0x100, which the cast
    // turns into "00".
    appendHex(text, uint8_t(0x100 - sum));

    const unsigned faults = m_faultCount;
    if (!writeText(text))
        return 0;
    // The unit echoes every character, so the echo is read at exactly the record's length before
    // any reply.
    std::string echo(text.size(), '\0');
    if (!readExact(echo.data(), unsigned(echo.size()))) {
        setTimeoutText(kNoEcho, faults);
        return 0;
    }
    // A wrong echo is not a converter failure, so its text is set directly and no fault is
    // counted.
    if (echo != text) {
        m_error = kEchoWrong;
        return 0;
    }
    return 1;
}

int CIspLoader::sendIspRecord1(uint8_t type, uint8_t d0)
{
    const uint8_t data[] = {d0};
    return sendIspRecord(1, 0, type, data);
}

int CIspLoader::sendIspRecord2(uint8_t type, uint8_t d0, uint8_t d1)
{
    const uint8_t data[] = {d0, d1};
    return sendIspRecord(2, 0, type, data);
}

int CIspLoader::sendIspRecord3(uint8_t type, uint8_t d0, uint8_t d1, uint8_t d2)
{
    const uint8_t data[] = {d0, d1, d2};
    return sendIspRecord(3, 0, type, data);
}

int CIspLoader::sendIspRange(uint8_t type, uint16_t first, uint16_t second, uint8_t selector)
{
    const uint8_t data[] = {uint8_t(first >> 8), uint8_t(first & 0xFF), uint8_t(second >> 8),
                            uint8_t(second & 0xFF), selector};
    return sendIspRecord(5, 0, type, data);
}

int CIspLoader::getIspB(uint8_t *value)
{
    char pair[2];
    if (!readExact(pair, 2))
        return 0;
    const int hi = nibble(pair[0]);
    const int lo = nibble(pair[1]);
    if (hi < 0 || lo < 0) {
        m_error = kValueWrong;
        return 0;
    }
    *value = uint8_t(hi * 16 + lo);
    return 1;
}

// Reads k hex-pair values, then a three-character tail. ".\r\n" succeeds, a tail starting with "P"
// is a refusal, and any other tail fails with m_error left as it was.
int CIspLoader::getIspResult(int k, uint8_t *values)
{
    const unsigned faults = m_faultCount;
    bool ok = true;
    for (int i = 0; i < k && ok; ++i)
        ok = getIspB(&values[i]);
    char tail[3];
    // A value digit that getIspB rejected also ends here. Unless a converter failure was counted,
    // its text is replaced by the time-out text.
    if (!ok || !readExact(tail, 3)) {
        setTimeoutText(kResultTimeout, faults);
        return 0;
    }
    if (tail[0] == '.' && tail[1] == '\r' && tail[2] == '\n')
        return 1;
    if (tail[0] == 'P')
        m_error = kRefused;
    return 0;
}

int CIspLoader::setIspProgram(uint8_t type, uint16_t address, const uint8_t *data, uint8_t n,
                              int *accepted)
{
    // Every path reaches the restore below; there is no early return.
    const unsigned previous = setReadTimeout(kProgramTimeoutMs);
    const unsigned faults = m_faultCount;
    int result = 0;
    bool timedOut = true;
    char c = 0;
    // A reply starting with "." is followed by "\r\n"; any other first character is followed by
    // three more characters, then "\r\n". The result is 1 for any complete reply, and accepted
    // tells which kind it was.
    if (sendIspRecord(n, address, type, data) && readExact(&c, 1)) {
        if (accepted)
            *accepted = c == '.';
        char rest[3];
        if (c == '.' || readExact(rest, 3)) {
            char end[2];
            if (readExact(end, 2)) {
                timedOut = false;
                result = end[0] == '\r' && end[1] == '\n';
            }
        }
    }
    // The refusal text is set only for a complete reply that did not start with "."; an incomplete
    // reply gets the time-out text unless the converter failed.
    if (timedOut)
        setTimeoutText(kProgramTimeout, faults);
    else if (result && c != '.')
        m_error = kRefused;
    setReadTimeout(previous);
    return result;
}

int CIspLoader::doIspBlankCheck(uint8_t *values, uint16_t start, int k)
{
    return displayPiece(values, start, k, kSelectEeprom);
}

int CIspLoader::displayPiece(uint8_t *values, uint16_t start, int k, uint8_t selector)
{
    // Keeps the request to 1-16 bytes, the amount one display record answers.
    if (k < 1 || k > int(kDisplayPiece))
        return 0; // never asked for; nothing is sent
    char head[7];
    const unsigned faults = m_faultCount;
    // The range end is inclusive: start 0x0010 with k 16 asks for 0x0010-0x001F.
    if (!sendIspRange(kTypeDisplay, start, uint16_t(start + k - 1), selector) ||
        !readExact(head, 7)) {
        setTimeoutText(kBlankCheckTimeout, faults);
        return 0;
    }
    char expected[8];
    // Seven characters come before the values: a line end, four upper-case digits of start, then
    // "=". For example, start 0x0010 gives "\r\n0010=". A mismatch skips the values and ends as a
    // time-out.
    std::snprintf(expected, sizeof expected, "\r\n%04X=", unsigned(start));
    bool ok = std::equal(head, head + 7, expected);
    for (int i = 0; i < k && ok; ++i)
        ok = getIspB(&values[i]);
    char end[2];
    if (!ok || !readExact(end, 2)) {
        setTimeoutText(kResultTimeout, faults);
        return 0;
    }
    return end[0] == '\r' && end[1] == '\n';
}

int CIspLoader::readIspFlash(uint8_t *values, uint16_t start, uint32_t k)
{
    // Keeps the last address within 0xFFFF. Start 0xFFF0 with k 16 gives 0x10000 and is read; k 17
    // is refused.
    if (k == 0 || start + k > 0x10000u)
        return 0; // never asked for
    for (uint32_t done = 0; done < k; done += kDisplayPiece) {
        // Reads in pieces of up to 16 bytes: k 40 reads 16, 16, then 8.
        const int n = int(std::min<uint32_t>(kDisplayPiece, k - done));
        if (!displayPiece(values + done, uint16_t(start + done), n, kSelectFlash))
            return 0;
    }
    return 1;
}

int CIspLoader::readIspData(uint8_t *values, uint16_t start, uint16_t k)
{
    if (k == 0)
        return 0; // never asked for
    unsigned left = k;
    int ok = 1;
    // Takes (left-1)/16 full pieces first, so the last call always gets 1 to 16 bytes, never 0. k
    // 32 gives one piece then 16; k 33 gives two pieces then 1.
    if (left > kDisplayPiece) {
        const unsigned pieces = (left - 1) / kDisplayPiece;
        // Stops after the first failed piece, and the final call is then skipped.
        for (unsigned i = 0; i < pieces && ok; ++i) {
            ok = doIspBlankCheck(values, start, kDisplayPiece);
            values += kDisplayPiece;
            start = uint16_t(start + kDisplayPiece);
            left -= kDisplayPiece;
        }
    }
    if (ok)
        ok = doIspBlankCheck(values, start, int(left));
    return ok;
}

// ---------------------------------------------------------------------------
// Entry and exit

/* CBUS bit-bang mask, sent with mode 0x20:
 *
 *   bit  7    6    5    4    3    2    1    0
 *        D3   D2   D1   D0   L3   L2   L1   L0     Dn = line n driven, Ln = its level
 *
 * Line 1 high holds the controller in reset; line 2 low while reset is let go
 * starts the bootloader instead of the application.
 */
int CIspLoader::setLine(int line, int drive, int level)
{
    if (converterGone()) {
        goneFault();
        return 0;
    }
    // The bit mode is reset without clearing m_lines, so the next setLine sends the remembered
    // bits again along with its own change.
    if (line < 0)
        return lines(m_link->setBitMode(0, FT_BITMODE_RESET));
    // Example: with m_lines 0, setLine(1, 1, 1) combines drive bit 0x20 and level bit 0x02 into
    // 0x22. A following setLine(1, 1, 0) then sends 0x20.
    const uint8_t driveBit = uint8_t(1u << (4 + line));
    const uint8_t levelBit = uint8_t(1u << line);
    uint8_t state = m_lines;
    state = drive ? uint8_t(state | driveBit) : uint8_t(state & ~driveBit);
    state = level ? uint8_t(state | levelBit) : uint8_t(state & ~levelBit);
    m_lines = state;
    return lines(m_link->setBitMode(state, FT_BITMODE_CBUS_BITBANG));
}

int CIspLoader::lines(int accepted)
{
    if (!accepted)
        converterFault(kLinesFailed);
    return accepted;
}

int CIspLoader::releaseLines()
{
    return setLine(0, 0, 0) && setLine(1, 0, 0) && setLine(2, 0, 0);
}

int CIspLoader::syncBaud()
{
    // Stays 1 when setting parity fails, so parity 1 is what gets put back.
    int previous = 1;
    const int framed = setParity(&previous, 0);
    int ok = framed && m_link->sendByte(kSyncChar);
    // When framing itself failed, its text already stands and the send is not tried.
    if (framed && !ok)
        converterFault(kWriteFailed);
    unsigned char answer = 0;
    ok = ok && readExact(&answer, 1);
    // The previous parity is put back whether or not the sync worked; success needs the same "U"
    // to come back.
    const int restored = setParity(nullptr, previous);
    return ok && restored && answer == kSyncChar;
}

int CIspLoader::resetToBootloader()
{
    // Each line step only if the ones before it went through; every wait always.
    // (Once the converter is gone there is nothing left to wait for.)
    bool ok = setLine(1, 1, 1);
    pause(kResetHoldMs);
    ok = ok && setLine(2, 1, 0);
    pause(kBootSelectMs);
    ok = ok && setLine(0, 1, 0);
    pause(kResetHoldMs);
    ok = ok && setLine(1, 1, 0);
    pause(kResetHoldMs);
    ok = ok && setLine(0, 0, 0);
    ok = ok && setLine(1, 0, 0);
    ok = ok && setLine(-1, 0, 0);
    pause(kBootStartMs);
    // One attempt waits 5 + 10 + 5 + 5 + 30 = 55 ms before the sync. With the converter present,
    // 50 failed attempts spend at least 2.75 s waiting.
    return syncBaud();
}

int CIspLoader::enterBootloader()
{
    if (!setParity(nullptr, 0))
        return 0;
    bool faulted = false;
    for (int attempt = 0; attempt < kEntryAttempts; ++attempt) {
        // faulted reflects only the latest attempt, which decides the final text below.
        const unsigned faults = m_faultCount;
        if (resetToBootloader()) {
            m_connected = 1;
            return 1;
        }
        faulted = m_faultCount != faults;
        // A unit that stays silent gets every attempt; a converter that has
        // left the bus gets no more.
        if (converterGone())
            break;
    }
    // The last attempt's converter failure, if any, is the cause; else silence.
    if (!faulted)
        m_error = kNoSync;
    return 0;
}

int CIspLoader::resetToApplication()
{
    // Line 2 released first: reset let go with line 2 not driven low starts
    // the controller's own firmware, not its bootloader.
    bool ok = setLine(2, 0, 0);
    ok = ok && setLine(1, 1, 1);
    pause(kResetHoldMs);
    ok = ok && setLine(1, 1, 0);
    pause(kResetHoldMs);
    ok = ok && setLine(1, 0, 0);
    ok = ok && setLine(-1, 0, 0);
    // Parity 1 and the disconnected state are set even when a line step failed, and the result
    // reports both.
    const int restored = setParity(nullptr, 1);
    m_connected = 0;
    return ok && restored;
}

int CIspLoader::startApplication()
{
    const uint8_t data[] = {0x03, 0x01, 0x00, 0x00};
    if (!sendIspRecord(4, 0, kTypeWrite, data))
        return 0;
    kx40::sleepMs(kStartApplicationMs);
    // The parity result is ignored here; leaveBootloader sets parity 1 again and reports that
    // result.
    setParity(nullptr, 1);
    return 1;
}

int CIspLoader::leaveBootloader()
{
    // All three steps run without short-circuiting. The start record is tried even when releasing
    // the lines failed, and m_connected is always cleared.
    const int released = releaseLines();
    const int started = startApplication();
    const int restored = setParity(nullptr, 1);
    m_connected = 0;
    return released && started && restored;
}

// ---------------------------------------------------------------------------
// Commands

int CIspLoader::getIspVersion(uint8_t *version)
{
    return sendIspRecord2(kTypeRead, 0x0F, 0x00) && getIspResult(1, version);
}

int CIspLoader::getIspManufacturer(uint8_t *manufacturer)
{
    return sendIspRecord2(kTypeRead, 0x00, 0x00) && getIspResult(1, manufacturer);
}

int CIspLoader::getIspDevice(uint32_t *device)
{
    uint8_t bytes[3];
    for (uint8_t i = 0; i < 3; ++i) {
        // The three bytes come from reads with a second data byte of 1, 2 and 3. They combine high
        // byte first, so 0x12, 0x34, 0x56 give 0x123456.
        if (!sendIspRecord2(kTypeRead, 0x00, uint8_t(i + 1)) || !getIspResult(1, &bytes[i]))
            return 0;
    }
    *device = uint32_t(bytes[0]) << 16 | uint32_t(bytes[1]) << 8 | bytes[2];
    return 1;
}

int CIspLoader::resultCommand(uint8_t n, const uint8_t *data, unsigned timeoutMs)
{
    // The slow command's time-out covers both the echo and the result. The previous value is
    // restored whatever the outcome.
    const unsigned previous = setReadTimeout(timeoutMs);
    const int ok = sendIspRecord(n, 0, kTypeWrite, data) && getIspResult(0, nullptr);
    setReadTimeout(previous);
    return ok;
}

int CIspLoader::eraseChip()
{
    const uint8_t data[] = {0x07};
    return resultCommand(1, data, kEraseTimeoutMs);
}

int CIspLoader::programBsb(uint8_t value)
{
    const uint8_t data[] = {0x06, 0x00, value};
    return resultCommand(3, data, kFuseTimeoutMs);
}

int CIspLoader::programBljb(uint8_t value)
{
    const uint8_t data[] = {0x0A, 0x04, value};
    return resultCommand(3, data, kFuseTimeoutMs);
}

int CIspLoader::programFlash(uint32_t address, const uint8_t *data, uint32_t count,
                             IProgress *progress)
{
    bool failed = false;
    bool refused = false;
    while (count > 0) {
        if (progress)
            progress->pumpMessages();
        // Sends records of up to 128 bytes: count 300 sends 128, 128 and 44. Only the low 16
        // address bits are sent.
        const uint32_t n = std::min<uint32_t>(count, kMaxBlock);
        // After a failed block nothing more is sent, but the bar still moves
        // through every block, so it always ends at the same place.
        if (!failed && !refused) {
            int accepted = 0;
            // failed means no well-formed reply came back; refused means a complete reply that did
            // not start with ".".
            if (!setIspProgram(kTypeFlash, uint16_t(address & 0xFFFF), data, uint8_t(n),
                               &accepted))
                failed = true;
            else if (!accepted)
                refused = true;
        }
        if (progress)
            progress->advance(int(n));
        address += n;
        data += n;
        count -= n;
    }
    if (failed) {
        // The loader's cause stays below a heading for the caller to show.
        m_error = "Communication error while programming Flash:\n" + m_error;
        return 0;
    }
    if (refused) {
        m_error = "Can't program Flash:\n" + m_error;
        return 0;
    }
    return 1;
}
