#pragma once

// One unit from open to close.
//
// A session opens a unit's converter by serial number, binds the link to the
// loader and enters the bootloader.  On every way out (close(), destruction,
// a failed entry) the unit is left running its firmware and the link closed.
// Nothing else opens, enters, leaves or closes a unit.
//
// No toolkit: the window and the command line both drive units through it.
// One session is used by one thread at a time; sessions on different units
// may run in parallel threads.

#include "SerialLink.h"
#include "UnitConfig.h"

#include <string>

class CUnitSession {
public:
    CUnitSession() = default;
    ~CUnitSession(); // close()
    CUnitSession(const CUnitSession &) = delete;
    CUnitSession &operator=(const CUnitSession &) = delete;

    // A user command starts: no earlier failure's text may stand for this one's.
    void beginCommand() { m_config.loader.clearError(); }

    // Opens the unit's converter (succeeds at once when it is already open)
    // and binds it.  False when it cannot be opened; says nothing.
    bool open(const std::string &serial);

    // Enters the bootloader.  When every attempt failed, the controller is reset
    // once more into its own firmware, so the unit is left running, and the
    // loader's text says why entry failed.
    bool enter();

    // Leaves the bootloader when the unit is held there (the unit restarts);
    // the link stays open.  When the start record does not go through, the
    // controller is reset into its firmware instead.  False when neither did.
    // The text of a failure before it stays.
    bool leave();

    // leave(), then closes the link.  Safe to call at any time and more than once.
    // False when leaving was attempted and did not go through.
    bool close();

    bool isOpen() const { return m_link.isOpen(); }
    bool isConnected() const { return m_config.loader.isConnected(); }
    const std::string &serial() const { return m_serial; }
    const std::string &lastError() const { return m_config.loader.lastError(); }

    CUnitConfig &config() { return m_config; }
    CIspLoader &loader() { return m_config.loader; }
    CSerialLink &link() { return m_link; }

private:
    std::string m_serial;
    // The link outlives the loader inside m_config, whose teardown closes it.
    CSerialLink m_link;
    CUnitConfig m_config;
};
