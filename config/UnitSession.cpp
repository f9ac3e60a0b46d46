#include "UnitSession.h"

CUnitSession::~CUnitSession()
{
    close();
}

bool CUnitSession::open(const std::string &serial)
{
    if (m_link.isOpen())
        return true;
    if (!m_link.open(serial.c_str()))
        return false;
    m_serial = serial;
    m_config.loader.setLink(&m_link);
    return true;
}

bool CUnitSession::enter()
{
    CIspLoader &isp = m_config.loader;
    if (isp.enterBootloader())
        return true;
    // The last attempt let the controller go into its bootloader, where it
    // would wait for "U" for ever: start its own firmware instead.
    const std::string why = isp.lastError();
    if (m_link.isOpen() && !isp.converterGone())
        isp.resetToApplication();
    isp.setLastError(why);
    return false;
}

bool CUnitSession::leave()
{
    CIspLoader &isp = m_config.loader;
    if (!isp.isConnected())
        return true;
    // Why a command failed must outlive what leaving runs into afterwards.
    const std::string why = isp.lastError();
    bool ok = isp.leaveBootloader();
    // The start record can be lost (the unit still busy with a record the
    // host gave up on, a failed write): a reset with line 2 let go starts the
    // firmware all the same.
    if (!ok && m_link.isOpen() && !isp.converterGone())
        ok = isp.resetToApplication();
    if (!why.empty())
        isp.setLastError(why);
    return ok;
}

bool CUnitSession::close()
{
    const bool ok = leave();
    m_link.closeIfOpen();
    return ok;
}
