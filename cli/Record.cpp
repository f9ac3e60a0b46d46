/*
 * Builds the journal record of one finished unit run as a single JSON line, along with its
 * helpers: hex text, SHA-256 digests, random UUIDs, UTC timestamps and firmware version text.
 * recordLine joins the unit's UnitRun with the RecordJob that every record of the run shares. Free
 * texts pass through utf8Safe, and values that are absent or empty become JSON null.
 */
#include "Record.h"

#include "version.h"

#include <nlohmann/json.hpp>
#include "os_crypto.h"
#include "os_time.h"
#include "os_user.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace kx40::cli {

namespace {

std::string hex(const unsigned char *bytes, size_t n, bool upper)
{
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    text.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        // High nibble first, then low: the byte 0xA7 gives "a7".
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

std::string sha256Of(const void *data, size_t size)
{
    const auto digest = os::sha256(data, size);
    return hex(digest.data(), digest.size(), false);
}

} // namespace

std::string sha256Hex(const std::vector<std::uint8_t> &bytes) { return sha256Of(bytes.data(), bytes.size()); }
std::string sha256Hex(const std::string &bytes) { return sha256Of(bytes.data(), bytes.size()); }

std::string newRecordId()
{
    unsigned char b[16];
    os::randomBytes(b, sizeof b);
    // The version nibble and the two variant bits are forced; the other 122 bits stay random.
    b[6] = (b[6] & 0x0F) | 0x40; // version 4
    b[8] = (b[8] & 0x3F) | 0x80; // RFC 4122 variant
    const std::string h = hex(b, sizeof b, false);
    // The 32 hex digits are split 8-4-4-4-12, as in 3f2a9c1e-…-….
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string isoUtc(std::chrono::system_clock::time_point when)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    const std::tm tm = os::utcTime(t);
    char text[32];
    // The text is 20 characters plus the terminating zero, well inside the 32-byte buffer.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::optional<std::string> firmwareVersion(std::uint8_t byte)
{
    if (byte == kNoFirmware)
        return std::nullopt;
    // The high nibble is the major number and the low nibble the minor, in decimal: 0x48 gives
    // "4.8" and 0x4A gives "4.10".
    return std::to_string(byte >> 4) + "." + std::to_string(byte & 0x0F);
}

std::string hostName() { return os::hostName(); }

std::string loginName() { return os::loginName(); }

std::string recordLine(const UnitRun &run, const RecordJob &job)
{
    using Json = nlohmann::ordered_json; // the fields in the documented order
    auto str = [](const std::string &s) { return Json(utf8Safe(s)); };
    // An empty location or failed step is written as null, not as "".
    auto orNull = [&](const std::string &s) { return s.empty() ? Json() : str(s); };
    auto firmware = [](const std::optional<ConfigImage> &image) {
        // Both a missing image and a firmware byte of kNoFirmware give null.
        const auto v = image ? firmwareVersion((*image)[ImageByte::Firmware]) : std::nullopt;
        return v ? Json(*v) : Json();
    };
    auto image = [](const std::optional<ConfigImage> &i) { return i ? Json(imageHex(*i)) : Json(); };
    // A job file is written as its path and digest, or as null when the job has no such file.
    auto file = [&](const std::optional<JobFileRef> &f) {
        return f ? Json{{"path", str(f->path)}, {"sha256", f->sha256}} : Json();
    };
    Json apply = file(job.apply);
    // The settings are attached only when there is an apply file; their keys pass through utf8Safe
    // as well.
    if (job.apply) {
        Json settings = Json::object();
        for (const auto &a : job.settings)
            settings[utf8Safe(a.key)] = str(a.value);
        apply["settings"] = settings;
    }
    Json attemptMessages = Json::array();
    for (const auto &m : run.attemptMessages)
        attemptMessages.push_back(str(m));
    Json steps = Json::array();
    for (const auto &s : run.steps)
        steps.push_back({{"name", str(s.step)}, {"seconds", std::round(s.seconds * 100) / 100}});
    // Only untouched units are "released"; a job skipped at an interrupt was.
    const char *result = run.outcome == Outcome::Skipped ? "released" : outcomeWord(run.outcome);
    // ordered_json writes the fields in exactly this order; a slot that tests false, such as 0,
    // becomes null.
    const Json record = {
        {"id", run.id},
        {"time", isoUtc(run.ended)},
        {"started", isoUtc(run.started)},
        {"station", str(job.station)},
        {"slot", run.slot ? Json(run.slot) : Json()},
        {"location", orNull(run.location)},
        {"operator", str(job.operatorName)},
        {"tool_version", KX40_VERSION},
        {"serial", str(run.serial)},
        {"job", {{"update", file(job.update)}, {"apply", apply}, {"verify", job.verify}}},
        {"firmware_before", firmware(run.imageBefore)},
        {"firmware_after", firmware(run.imageAfter)},
        {"image_before", image(run.imageBefore)},
        {"image_after", image(run.imageAfter)},
        {"result", result},
        {"failed_step", orNull(run.failedStep)},
        {"message", str(oneLine(run.message))},
        {"attempts", run.attempts.load()},
        {"attempt_messages", attemptMessages},
        {"steps", steps},
        {"duration_s", std::round(run.seconds * 100) / 100},
    };
    // dump() with no indent gives one line; the free texts went through utf8Safe because dump
    // throws on invalid UTF-8 by default.
    return record.dump();
}

} // namespace kx40::cli
