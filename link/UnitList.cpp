/*
 * Turns the converter library's device list into KX40 unit records and words the messages for a
 * missing driver or permission. listUnits builds the library's snapshot, makes room for its count,
 * fetches it and keeps only records with the KX40 ID, copying the fixed-size text fields and
 * decoding the packed USB location; each failing step is reported through ListFault.
 */
#include "UnitList.h"

#include "d2xx.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr DWORD kKx40Id = 0x04038B2D; // vendor 0x0403, product 0x8B2D

std::string field(const char *text, size_t size)
{
    // The library's arrays need not end in a NUL; strnlen stops at the array size, so a full
    // 16-character serial is kept whole.
    return std::string(text, strnlen(text, size));
}

} // namespace

std::string locationText(uint32_t locId)
{
    std::string digits;
    // Nibbles are taken from the low end and inserted at the front, so 0x213 gives the digit
    // values 2, 1, 3.
    for (; locId; locId >>= 4)
        digits.insert(digits.begin(), char(locId & 0xF));
    // A zero digit is no bus or port number: not a packed location.
    if (digits.size() < 2 || std::find(digits.begin(), digits.end(), 0) != digits.end())
        return {};
    std::string text = std::to_string(int(digits[0]));
    // The bus comes first, the next number after a dash and the rest after dots: 2, 1, 3 becomes
    // "2-1.3".
    for (size_t i = 1; i < digits.size(); ++i)
        text.append(i == 1 ? "-" : ".").append(std::to_string(int(digits[i])));
    return text;
}

bool listUnits(std::vector<UnitListEntry> &units, ListFault *fault)
{
    units.clear();
    const auto failed = [fault](ListFault why) {
        if (fault)
            *fault = why;
        return false;
    };
    if (fault)
        *fault = ListFault::None;
    DWORD count = 0;
    // A missing driver gets its own fault, apart from any other failure to build the list.
    if (const FT_STATUS status = FT_CreateDeviceInfoList(&count); status != FT_OK)
        return failed(status == FT_DRIVER_MISSING ? ListFault::NoDriver : ListFault::Build);
    std::unique_ptr<FT_DEVICE_LIST_INFO_NODE[]> nodes(new (std::nothrow)
                                                          FT_DEVICE_LIST_INFO_NODE[count]);
    if (!nodes)
        return failed(ListFault::Build);
    DWORD got = 0;
    // The library hands out the snapshot it built: failing to do so is a
    // failure, not a sign that the converters left.
    if (FT_GetDeviceInfoList(nodes.get(), &got) != FT_OK)
        return failed(ListFault::Fetch);
    got = std::min(got, count); // never more than the room we made
    for (DWORD i = 0; i < got; ++i) {
        const FT_DEVICE_LIST_INFO_NODE &node = nodes[i];
        if (node.ID != kKx40Id)
            continue;
        units.push_back({field(node.SerialNumber, sizeof node.SerialNumber),
                         field(node.Description, sizeof node.Description),
                         (node.Flags & FT_FLAGS_NO_PERMISSION) != 0, locationText(node.LocId)});
    }
    return true;
}

std::string noDriverText()
{
    return "The USB serial converter's driver is not installed (no ftd2xx.dll).\n\n"
           "Plug the unit in and let Windows Update install the converter's driver, or install "
           "the D2XX driver from the converter's vendor; then start the program again.";
}

std::string noPermissionText(const std::string &serial)
{
    const std::string unit = serial.empty() ? "the KX40 unit" : "the KX40 unit " + serial;
    return "No permission to open " + unit +
           ".\n\nInstall the udev rule 60-kx40-config.rules (the kx40-config package "
           "installs it), then unplug the unit and plug it in again.";
}
