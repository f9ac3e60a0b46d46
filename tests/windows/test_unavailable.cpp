// The Windows build without the shared database and the station's page:
// --db and --http are refused before anything starts, saying why, and a
// password in the URI is never echoed.
#include "Cli.h"
#include "KxuPack.h"
#include "cli_fixture.h"

#include <gtest/gtest.h>

using namespace kx40;

namespace {

class WithoutServersTest : public CliTest {};

TEST_F(WithoutServersTest, DbAndHttpAreRefusedBeforeAnythingStarts)
{
    const std::vector<kxu::SegmentSpec> segments{{0x0000, 1, std::vector<uint8_t>(64, 0x5A)}};
    const std::string kxu = write("fw.kxu", kxu::buildFlashFile(segments));
    const std::string db = "postgresql://line:s3cret@db.example/kx40";
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases{
        {{"--yes", "station", "--update", kxu, "--db", db}, "--db: the shared database is not available in this build"},
        {{"--yes", "station", "--update", kxu, "--db=" + db}, "--db: the shared database is not available in this build"},
        {{"report", "--db", db}, "--db: the shared database is not available in this build"},
        {{"--yes", "station", "--update", kxu, "--http", "8080"}, "--http: the station's page is not available in this build"},
        {{"--yes", "station", "--update", kxu, "--http-token", "t.txt"},
         "--http: the station's page is not available in this build"},
        // CLI11 quoting the command line keeps the password out too.
        {{"report", "--db", db, "--bogus"}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        const size_t before = mark();
        EXPECT_EQ(run(c.args), kx40::cli::kExitUsage);
        EXPECT_NE(err.str().find(c.says), std::string::npos) << err.str();
        EXPECT_EQ(err.str().find("s3cret"), std::string::npos) << err.str();
        EXPECT_EQ(out.str().find("s3cret"), std::string::npos) << out.str();
        EXPECT_TRUE(callsSince(before).empty()) << "the converters were opened";
    }
}

} // namespace
