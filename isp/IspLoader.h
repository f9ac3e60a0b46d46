#pragma once

#include <cstdint>
#include <string>
#include <utility>

class CSerialLink;
class IProgress;

// The bootloader protocol engine: Intel HEX records with echo and reply
// checking, entering and leaving the bootloader, and its commands.
//
// Failures answer false and leave a text in lastError(); nothing here shows
// anything or throws.  "Connected" means the unit is held in its bootloader.
class CIspLoader {
public:
    // Read total time-outs of the slow commands, ms.
    static constexpr unsigned kProgramTimeoutMs = 1000;
    static constexpr unsigned kEraseTimeoutMs = 20000;
    static constexpr unsigned kFuseTimeoutMs = 10000;
    static constexpr int kEntryAttempts = 50;
    static constexpr unsigned kMaxBlock = 128; // data bytes per flash record

    explicit CIspLoader(CSerialLink *link = nullptr);
    virtual ~CIspLoader(); // closes a bound link, does not leave the bootloader
    CIspLoader(const CIspLoader &) = delete;
    CIspLoader &operator=(const CIspLoader &) = delete;

    void setLink(CSerialLink *link) { m_link = link; }
    CSerialLink *link() const { return m_link; }
    const std::string &lastError() const { return m_error; }
    // A user command starts: an earlier failure's text must not stand for its own.
    void clearError() { m_error.clear(); }
    // Puts back the text of a failure that later steps must not overwrite.
    void setLastError(std::string text) { m_error = std::move(text); }
    int isConnected() const { return m_connected; }
    // True once the converter is known to have left the bus (or no link is
    // bound).  From then on every exchange fails at once with "The USB
    // converter has left the bus", and entry, erase and leaving stop instead
    // of running out their attempts and waits, until the link is opened again.
    int converterGone() const;
    uint8_t lineState() const { return m_lines; }

    // ---- record layer
    int sendIspRecord(uint8_t n, uint16_t address, uint8_t type, const uint8_t *data);
    int sendIspRecord1(uint8_t type, uint8_t d0);
    int sendIspRecord2(uint8_t type, uint8_t d0, uint8_t d1);
    int sendIspRecord3(uint8_t type, uint8_t d0, uint8_t d1, uint8_t d2);
    int sendIspRange(uint8_t type, uint16_t first, uint16_t second, uint8_t selector);
    int getIspB(uint8_t *value);
    int getIspResult(int k, uint8_t *values);
    int setIspProgram(uint8_t type, uint16_t address, const uint8_t *data, uint8_t n,
                      int *accepted = nullptr);
    int doIspBlankCheck(uint8_t *values, uint16_t start, int k);
    int readIspData(uint8_t *values, uint16_t start, uint16_t k);

    // ---- entry and exit
    int setParity(int *previous, int parity);
    int setLine(int line, int drive, int level);
    int releaseLines();
    int syncBaud();
    int resetToBootloader();
    int enterBootloader();
    int startApplication();
    int leaveBootloader();
    // Resets the controller with line 2 not driven, so it starts its own
    // firmware; for a unit whose bootloader could not be entered.
    int resetToApplication();

    // ---- commands
    int getIspVersion(uint8_t *version);
    int getIspManufacturer(uint8_t *manufacturer);
    int getIspDevice(uint32_t *device);
    int eraseChip();
    int programFlash(uint32_t address, const uint8_t *data, uint32_t count, IProgress *progress);
    int programBsb(uint8_t value);
    int programBljb(uint8_t value);
    // Reads k flash bytes from start through display records (16 bytes each).
    int readIspFlash(uint8_t *values, uint16_t start, uint32_t k);

private:
    int writeText(const std::string &text);
    int readExact(void *buffer, unsigned count);
    unsigned setReadTimeout(unsigned ms);
    int resultCommand(uint8_t n, const uint8_t *data, unsigned timeoutMs);
    int displayPiece(uint8_t *values, uint16_t start, int k, uint8_t selector);
    // Names a failure of the converter itself, if the link saw one: `text`,
    // or that the converter has left the bus.
    void converterFault(const char *text);
    // The converter is known to be gone: that is the failure's cause.
    void goneFault();
    // A wait of the reset pattern; none once the converter is gone.
    void pause(unsigned ms);
    void setTimeoutText(const char *text, unsigned faults);
    int lines(int accepted);

    std::string m_error;
    CSerialLink *m_link = nullptr;
    uint8_t m_lines = 0;   // CBUS mask last sent: bit 4+n = line n driven, bit n = its level
    int m_connected = 0;
    unsigned m_faultCount = 0;  // converter failures named so far
};
