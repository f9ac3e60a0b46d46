// Settings by key, the write plan and profiles: no unit involved.

#include "Profile.h"
#include "Settings.h"

#include <gtest/gtest.h>

using namespace kx40::cli;

namespace {

// PGN, switches all ON, firmware 4.8 (the demo bench's first unit).
const ConfigImage kPgn{0x48, 0, 0, 0x00, 1, 12, 1, 0, 23, 33, 43, 52, 23, 32, 49, 3};
// HWT with switches imposing settings.
const ConfigImage kHwtDip{0x47, 0, 0, 0x35, 0, 13, 0, 1, 22, 31, 41, 51, 21, 31, 48, 1};

// Splits each "key=value" text into an Assignment. A text that does not split fails the test, but
// its Assignment is still added.
std::vector<Assignment> parse(std::initializer_list<const char *> texts)
{
    std::vector<Assignment> out;
    for (const char *t : texts) {
        Assignment a;
        EXPECT_TRUE(splitAssignment(t, a)) << t;
        out.push_back(a);
    }
    return out;
}

} // namespace

TEST(Settings, LabelsFallbacksAndCase)
{
    // The first argument of findDef picks the PGN key set (true) or the HWT key set (false), as
    // the ltc and ltc-source lookups below show.
    const SettingDef *baud = findDef(true, "baud-rate");
    ASSERT_NE(baud, nullptr);
    EXPECT_EQ(baud->byte, ImageByte::PgnBaudRate);
    EXPECT_EQ(labelOf(*baud, 25), "38400");
    // An unknown stored code still gets a label, yet storedIsValid rejects it.
    EXPECT_EQ(labelOf(*baud, 0xFF), "9600"); // the window's fallback
    EXPECT_FALSE(storedIsValid(*baud, 0xFF));
    // codeOf finds a code from a label written in a different case, while "yes" is not a label of
    // ltc and gives nullopt.
    EXPECT_EQ(codeOf(*findDef(true, "protocol"), "\"louth\" PROTOCOL"), 47);
    EXPECT_EQ(codeOf(*findDef(true, "ltc"), "ON"), 1);
    EXPECT_EQ(codeOf(*findDef(true, "ltc"), "yes"), std::nullopt);
    EXPECT_EQ(findDef(false, "ltc"), nullptr);
    EXPECT_EQ(findDef(true, "ltc-source"), nullptr);
    EXPECT_EQ(findDef(false, "ltc-source")->byte, ImageByte::HwtLtcSource);
    EXPECT_EQ(findDef(false, "parity")->byte, ImageByte::HwtParity);
    // allowedValues lists the labels quoted and comma-separated.
    EXPECT_EQ(allowedValues(*findDef(false, "baud-rate")), "\"2400\", \"4800\", \"9600\", \"19200\"");
}

TEST(Settings, DipKeysFollowTheMode)
{
    // dipKeys is empty when the switches impose nothing. Which keys it returns depends on the
    // image's mode: PGN has ltc and vitc where HWT has ltc-source.
    EXPECT_TRUE(dipKeys(kPgn).empty());
    EXPECT_EQ(dipKeys(kHwtDip), (std::vector<std::string>{"ltc-source", "protocol", "baud-rate", "parity"}));
    ConfigImage pgnDip = kPgn;
    // Only the switch byte differs from kPgn.
    pgnDip[ImageByte::DipSwitches] = 0x80;
    EXPECT_EQ(dipKeys(pgnDip), (std::vector<std::string>{"ltc", "vitc", "protocol", "baud-rate", "parity"}));
}

TEST(Settings, SplitAssignment)
{
    Assignment a;
    // The split happens at the first '=', so the value may contain more of them.
    EXPECT_TRUE(splitAssignment("protocol=a=b", a));
    EXPECT_EQ(a.key, "protocol");
    EXPECT_EQ(a.value, "a=b");
    // An '=' with a non-empty key and a non-empty value is required.
    for (const char *bad : {"baud-rate", "=9600", "baud-rate=", ""})
        EXPECT_FALSE(splitAssignment(bad, a)) << bad;
}

TEST(Settings, PlanWritesOnlyChangesModeFirst)
{
    // Already 9600: only parity changes; then a mode change goes first and
    // its keys are the new mode's.
    Plan p = planWrites(kPgn, parse({"baud-rate=9600", "parity=none"}), ImposedRule::Always);
    ASSERT_EQ(p.result, Plan::Result::Ok) << p.error;
    ASSERT_EQ(p.writes.size(), 1u);
    EXPECT_EQ(p.writes[0].byte, ImageByte::PgnParity);
    EXPECT_EQ(p.writes[0].value, 31);

    // The mode write goes first even though mode was named last, and ltc-source and baud-rate
    // resolve against HWT, the new mode.
    p = planWrites(kPgn, parse({"ltc-source=LTC time, no date", "baud-rate=2400", "mode=KX40 HWT"}),
                   ImposedRule::Always);
    ASSERT_EQ(p.result, Plan::Result::Ok) << p.error;
    ASSERT_EQ(p.writes.size(), 3u);
    EXPECT_EQ(p.writes[0].byte, ImageByte::Mode);
    EXPECT_EQ(p.writes[0].value, 0);
    EXPECT_EQ(p.writes[1].byte, ImageByte::HwtLtcSource);
    EXPECT_EQ(p.writes[1].value, 51);
    EXPECT_EQ(p.writes[2].byte, ImageByte::HwtBaudRate);
    EXPECT_EQ(p.writes[2].value, 21);

    // The mode name matches regardless of case, and since the image is already PGN, no write is
    // needed.
    EXPECT_TRUE(planWrites(kPgn, parse({"mode=kx40 pgn"}), ImposedRule::Always).writes.empty());
}

TEST(Settings, PlanRefusals)
{
    struct Case {
        ConfigImage image;
        std::initializer_list<const char *> set;
        ImposedRule rule;
        Plan::Result result;
        const char *mentions;
    };
    // With Always, an imposed key is refused even when the value already matches; with
    // WhenChanged, only a change is refused. Keys the switches do not impose, such as interface
    // and frame-rate, pass.
    const Case cases[] = {
        {kPgn, {"baud-rate=2400"}, ImposedRule::Always, Plan::Result::BadValue, "\"38400\""},
        {kPgn, {"ltc-source=LTC time+date"}, ImposedRule::Always, Plan::Result::BadValue, "KX40 PGN"},
        {kPgn, {"mode=KX40 HWT", "ltc=on"}, ImposedRule::Always, Plan::Result::BadValue, "KX40 HWT"},
        {kPgn, {"colour=red"}, ImposedRule::Always, Plan::Result::BadValue, "colour"},
        {kHwtDip, {"parity=none"}, ImposedRule::Always, Plan::Result::Imposed, "parity"},
        {kHwtDip, {"parity=even"}, ImposedRule::WhenChanged, Plan::Result::Imposed, "parity"},
        {kHwtDip, {"parity=none"}, ImposedRule::WhenChanged, Plan::Result::Ok, ""}, // stored 31
        {kHwtDip, {"interface=USB", "frame-rate=25"}, ImposedRule::Always, Plan::Result::Ok, ""},
    };
    for (const auto &c : cases) {
        const Plan p = planWrites(c.image, parse(c.set), c.rule);
        EXPECT_EQ(p.result, c.result) << *c.set.begin() << ": " << p.error;
        // find("") returns 0, so an empty mentions accepts any error text.
        EXPECT_NE(p.error.find(c.mentions), std::string::npos) << p.error;
        // A refused plan carries no writes.
        if (p.result != Plan::Result::Ok) {
            EXPECT_TRUE(p.writes.empty());
        }
    }
}

TEST(Settings, ChecksWithoutAUnit)
{
    EXPECT_EQ(checkAssignments(parse({"baud-rate=2400", "ltc=on"})), ""); // HWT rate, PGN key: unit decides
    EXPECT_NE(checkAssignments(parse({"baud-rate=1200"})), "");
    EXPECT_NE(checkAssignments(parse({"speed=9600"})), "");
    // A key named twice is refused, even with different values.
    EXPECT_NE(checkAssignments(parse({"ltc=on", "ltc=off"})), "");
    // Once mode is named, the other keys are checked against that mode.
    EXPECT_NE(checkAssignments(parse({"mode=KX40 PGN", "baud-rate=2400"})), "");
    EXPECT_NE(checkAssignments(parse({"mode=KX40 XYZ"})), "");
}

TEST(Profile, RoundTripAndSkippedBytes)
{
    ConfigImage stored = kPgn;
    stored[ImageByte::PgnProtocol] = 0xFF; // erased: left out
    std::vector<std::string> skipped;
    // profileText writes one key = "label" line per setting and puts into skipped each key whose
    // stored byte has no valid label.
    const std::string text = profileText(stored, &skipped);
    EXPECT_EQ(skipped, std::vector<std::string>{"protocol"});
    EXPECT_NE(text.find("mode = \"KX40 PGN\""), std::string::npos) << text;
    EXPECT_NE(text.find("interface = \"RS232 (RTS/CTS)\""), std::string::npos) << text;

    std::vector<Assignment> read;
    std::string error;
    ASSERT_TRUE(parseProfile(text, "p.toml", read, error)) << error;
    ASSERT_FALSE(read.empty());
    // mode is read first, so the keys after it resolve against it.
    EXPECT_EQ(read[0].key, "mode");
    // Applied to a differently set unit of the other mode, it brings every
    // profiled byte over and leaves the skipped one alone.
    EXPECT_EQ(planWrites(kHwtDip, read, ImposedRule::WhenChanged).result, Plan::Result::Imposed);
    // The same image as kHwtDip but with its fourth byte zero.
    ConfigImage target = {0x47, 0, 0, 0x00, 0, 13, 0, 1, 22, 31, 41, 51, 21, 31, 48, 1};
    for (const auto &w : planWrites(target, read, ImposedRule::WhenChanged).writes)
        target[size_t(w.byte)] = w.value;
    // Each byte the profile carries ends up equal to the stored one.
    for (int b : {4, 5, 6, 7, 8, 9, 15})
        EXPECT_EQ(target[b], stored[b]) << "byte " << b;
    // The skipped protocol byte keeps the target's own value, not the erased one.
    EXPECT_EQ(target[ImageByte::PgnProtocol], 41);
}

TEST(Profile, RefusedFiles)
{
    struct Case {
        const char *text;
        const char *mentions;
    };
    // Values must be quoted strings, a mode must appear, values must fit that mode and keys must
    // exist; a line that cannot be parsed gives a general message.
    const Case cases[] = {
        {"mode = \"KX40 PGN\"\nbaud-rate = 9600\n", "double quotes"},
        {"baud-rate = \"9600\"\n", "no mode"},
        {"mode = \"KX40 PGN\"\nbaud-rate = \"2400\"\n", "2400"},
        {"mode = \"KX40 HWT\"\nltc = \"on\"\n", "ltc"},
        {"mode = \"KX40 PGN\"\nspeed = \"fast\"\n", "speed"},
        {"mode = KX40\n", "not a valid profile"},
    };
    for (const auto &c : cases) {
        std::vector<Assignment> read;
        std::string error;
        EXPECT_FALSE(parseProfile(c.text, "p.toml", read, error)) << c.text;
        EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
    }
    std::vector<Assignment> read;
    std::string error;
    // An unopenable file is reported by returning false with the reason in error.
    EXPECT_FALSE(loadProfile("/nonexistent/p.toml", read, error));
    EXPECT_NE(error.find("Can't open profile"), std::string::npos);
}
