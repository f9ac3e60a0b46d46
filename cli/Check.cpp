// check: diagnostics for field support.  Each finding says what to do.

#include "CliInternal.h"
#include "ConfigImage.h"
#include "UnitList.h"
#include "UnitSession.h"
#include "UpdateEngine.h"
#include "d2xx.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace kx40::cli {

namespace {

struct Finding {
    bool ok;
    std::string what;
    std::string todo; // empty when ok
    bool note = false; // ok, but something could not be looked at
};

// Uppercase hex, zero-padded to digits: hex(10, 1) is "0xA" and hex(0x1E, 6) is "0x00001E".
std::string hex(unsigned value, int digits)
{
    char s[16];
    std::snprintf(s, sizeof s, "0x%0*X", digits, value);
    return s;
}

// 0: pins 0-2 are I/O; 1: some are not; -1: the word could not be read.  The
// session has the converter open; the unit is not disturbed.
int cbusPins(CUnitSession &session, std::string &detail)
{
    // The word holds one 4-bit function per pin, with pin n in bits 4n to 4n+3.
    WORD word = 0;
    if (!session.link().readConverterEeprom(FT_EE_CBUS_WORD, &word)) {
        detail = "the converter's EEPROM could not be read";
        return -1;
    }
    std::string wrong;
    for (int pin = 0; pin < 3; ++pin) {
        // For word 0x0AA5, pin 0 reads 5 and is reported, while pins 1 and 2 read 0xA; the result
        // is 1 with "CBUS0 has function 0x5 (I/O is 0xA)".
        const unsigned function = (word >> (4 * pin)) & 0xF;
        if (function != FT_EE_CBUS_IO)
            wrong += (wrong.empty() ? "" : ", ") + std::string("CBUS") + std::to_string(pin) +
                     " has function " + hex(function, 1);
    }
    detail = wrong.empty() ? "CBUS pins 0-2 are configured as I/O" : wrong + " (I/O is 0xA)";
    return wrong.empty() ? 0 : 1;
}

// Runs the checks in order: attached, permission, open, CBUS pins, bootloader, identity,
// configuration and close. It returns at the first failure that leaves later checks meaningless,
// with the findings gathered so far.
std::vector<Finding> checkUnit(const UnitSet &units, const std::vector<UnitListEntry> &attached,
                               const std::string &serial)
{
    std::vector<Finding> f;
    // A serial that is not in the attached list fails the first check, even when it was named
    // explicitly.
    const auto entry = std::find_if(attached.begin(), attached.end(),
                                    [&](const UnitListEntry &u) { return u.serial == serial; });

    // 1. Present and accessible.
    if (entry == attached.end()) {
        f.push_back({false, "the converter " + serial + " is not attached",
                     "plug the unit in and check its USB cable; `kx40 list` shows the attached units"});
        return f;
    }
    if (entry->noPermission) {
        f.push_back({false, noPermissionText(serial),
                     "install the package's udev rule (lib/udev/rules.d/60-kx40-config.rules), then "
                     "unplug and plug in the unit again"});
        return f;
    }

    // 2. The converter's CBUS pins, in its own EEPROM.
    CUnitSession session;
    std::string detail;
    const bool opened = session.open(serial);
    // The pins are read only on an opened session; otherwise -1 stands in, and that is never
    // reported because the open failure returns first.
    const int pins = opened ? cbusPins(session, detail) : -1;
    if (!opened) {
        f.push_back({false, "the converter is attached but can't be opened",
                     "close other programs that use it (the window, another kx40), or unplug and plug "
                     "it in again"});
        return f;
    }
    f.push_back({true, "the converter is present and accessible", ""});
    // Wrong pin functions end the checks, because the bootloader steps that follow could not
    // succeed.
    if (pins == 1) {
        f.push_back({false, detail,
                     "the unit can't be put into its bootloader, so every operation fails after eight "
                     "seconds of silence: have the converter's EEPROM set to I/O on CBUS0-2 (for "
                     "example with ftdi_eeprom) or return the unit for service"});
        return f; // the bootloader cannot answer
    }
    // An unreadable EEPROM becomes a note, not a problem, and the checks go on to the bootloader.
    if (pins == -1)
        f.push_back({true, "CBUS pins not checked: " + detail, "", true});
    else
        f.push_back({true, detail, ""});

    // 3. The bootloader.
    std::string message;
    if (!startUnit(session, units, serial, "", message)) {
        // An empty message, or one that mentions "U", is reported as a silent bootloader; any
        // other message is quoted.
        const bool silent = message.empty() || message.find("\"U\"") != std::string::npos;
        f.push_back({false, silent ? "the bootloader does not answer \"U\"" : "entering the bootloader failed: " + message,
                     "unplug and plug in the unit and try again; if it still does not answer, "
                     "return it for service"});
        return f;
    }
    f.push_back({true, "the bootloader answers \"U\"", ""});

    // 4. Identity and versions.
    CIspLoader &loader = session.loader();
    uint8_t version = 0, manufacturer = 0;
    uint32_t device = 0;
    // The three reads run in order and stop at the first failure.
    if (!loader.getIspVersion(&version) || !loader.getIspManufacturer(&manufacturer) ||
        !loader.getIspDevice(&device)) {
        f.push_back({false, "the controller's identity could not be read: " + session.lastError(),
                     "check the cable and try again; if it persists, return the unit for service"});
        return f;
    }
    // A foreign controller is a problem, but the checks still go on to read its configuration.
    if (manufacturer != CUpdateEngine::kManufacturer || device != CUpdateEngine::kDevice) {
        f.push_back({false,
                     "the controller is not a KX40's: manufacturer " + hex(manufacturer, 2) + ", device " +
                         hex(device, 6) + " (a KX40 has " + hex(CUpdateEngine::kManufacturer, 2) + ", " +
                         hex(CUpdateEngine::kDevice, 6) + ")",
                     "do not update its firmware; return the unit for service"});
    } else {
        f.push_back({true,
                     "controller " + hex(manufacturer, 2) + " " + hex(device, 6) + ", bootloader version " +
                         hex(version, 2),
                     ""});
    }
    if (!session.config().readImage()) {
        f.push_back({false, "Can't read configuration: " + session.lastError(),
                     "check the cable and try again"});
        return f;
    }
    // kNoFirmware in the image's Firmware byte is a problem, and the finding suggests an install
    // command for this serial.
    const uint8_t firmware = session.config().image[ImageByte::Firmware];
    if (firmware == kNoFirmware)
        f.push_back({false, firmwareText(firmware), "install a firmware: kx40 update FILE.kxu " + serial});
    else
        f.push_back({true, firmwareText(firmware), ""});
    // Failing to leave the bootloader is added as a problem after all the other findings.
    if (!session.close())
        f.push_back({false, "the unit did not leave its bootloader: " + session.lastError(),
                     "unplug and plug in the unit so that it restarts"});
    return f;
}

} // namespace

int cmdCheck(Console &con, const std::vector<std::string> &named, bool yes)
{
    std::vector<UnitListEntry> attached;
    // The attached list is needed in both branches: checkUnit looks every serial up in it.
    const bool listed = listUnits(attached);
    UnitSet units;
    // With no names given, every attached unit is checked, along with its permission flag; serials
    // are prefixed in the output only when more than one unit is checked.
    if (named.empty()) {
        if (!listed || attached.empty()) {
            con.out(std::string("PROBLEM  ") + "No KX40 unit found!" +
                    "\n         what to do: plug the unit in and check its USB cable; `lsusb` should show "
                    "0403:8b2d\n");
            return kExitFailed;
        }
        for (const auto &u : attached)
            units.serials.push_back(u.serial);
        for (const auto &u : attached)
            units.noPermission[u.serial] = u.noPermission;
        con.setPrefixSerials(units.serials.size() > 1);
    } else if (int rc = resolveUnits(con, named, false, units, false)) {
        return rc;
    }
    // Asks for confirmation with kConfigureWarning unless yes is set; a nonzero code ends the
    // command.
    if (int rc = confirmStop(con, yes, kConfigureWarning))
        return rc;

    // One slot per unit; each worker writes only its own index, so the results need no locking.
    std::vector<std::vector<Finding>> results(units.serials.size());
    runUnits(con.env(), units.serials.size(), [&](size_t i) {
        // A unit reached after an interrupt keeps an empty list, and only its serial is printed.
        if (!interrupted(con.env()))
            results[i] = checkUnit(units, attached, units.serials[i]);
    });

    bool allOk = true;
    std::ostringstream text;
    for (size_t i = 0; i < units.serials.size(); ++i) {
        text << units.serials[i] << "\n";
        for (const auto &f : results[i]) {
            // Notes have ok set, so they never make the exit code a failure.
            allOk = allOk && f.ok;
            text << (!f.ok ? "  PROBLEM  " : f.note ? "  note     " : "  ok       ") << f.what << "\n";
            if (!f.ok)
                text << "           what to do: " << f.todo << "\n";
        }
    }
    con.out(text.str());
    // An interrupt takes precedence over the findings when choosing the exit code.
    if (interrupted(con.env()))
        return kExitInterrupted;
    return allOk ? kExitOk : kExitFailed;
}

} // namespace kx40::cli
