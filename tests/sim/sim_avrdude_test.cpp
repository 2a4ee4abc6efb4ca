// An independent programmer checks the board model: Debian's avrdude, with
// a programmer entry for the board's wiring, drives the simulated board
// through libtalven-ftdisim.so in place of libftdi.
#include "sim/atmega32/avr_target.h"
#include "sim/board.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// avrdude's own allocations are not ours to check when a sanitized preload
// library brings the leak checker into its process.
constexpr const char* kChildEnv = "ASAN_OPTIONS=detect_leaks=0 ";

class Avrdude : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() /
              ("talven-avrdude-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
               "-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        ASSERT_EQ(std::system((std::string(TALVEN_BOARD_PATH) + " create " + Board().string()).c_str()), 0);
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path Board() const { return dir / "board.bin"; }

    // Runs avrdude on the board; returns its exit status and keeps its output.
    // -B 50 (20 kHz programmer rate, 320,000 pin bytes/s) keeps every SCK
    // phase above the two clocks the factory-fresh part's 1 MHz needs.
    int Run(const std::string& args, const std::string& extraEnv = "")
    {
        const fs::path out = dir / "avrdude.out";
        const std::string cmd = "cd '" + dir.string() + "' && " + extraEnv + " " + kChildEnv + "TALVEN_SIM_BOARD='" +
                                Board().string() + "' TALVEN_SIM_REPORT='" + (dir / "report.txt").string() +
                                "' LD_PRELOAD='" FTDISIM_PATH "' timeout 240 '" AVRDUDE_PATH "' -C +'" PROGRAMMER_CONF
                                "' -c talven-sim -p m32 -B 50 " + args + " > '" + out.string() + "' 2>&1";
        const int status = std::system(cmd.c_str());
        output = ReadText(out);
        report = ReadText(dir / "report.txt");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The report's violations line: the count avrdude's run left.
    long Violations() const
    {
        const auto at = report.find("violations=");
        return at == std::string::npos ? -1 : std::stol(report.substr(at + 11));
    }

    sim::AvrMemories Memories() const
    {
        sim::AvrMemories m;
        std::string error;
        EXPECT_TRUE(sim::LoadBoardFile(Board().string(), &m, &error)) << error;
        return m;
    }

    fs::path dir;
    std::string output;
    std::string report;
};

TEST_F(Avrdude, ReadsTheSignature)
{
    ASSERT_EQ(Run(""), 0) << output;
    EXPECT_NE(output.find("device signature = 0x1e9502"), std::string::npos) << output;
    EXPECT_EQ(Violations(), 0) << report;
}

TEST_F(Avrdude, ErasesWritesAndVerifiesTheProgramsFlash)
{
    for (const std::string name : {"blink", "full"}) {
        const fs::path hex = fs::path(FIXTURE_DIR) / (name + ".hex");
        ASSERT_EQ(Run("-e -U flash:w:'" + hex.string() + "':i"), 0) << output;
        EXPECT_NE(output.find("bytes of flash verified"), std::string::npos) << output;
        EXPECT_EQ(Violations(), 0) << report;

        // The board file holds exactly what avr-objcopy made of the program.
        const auto expected = ReadBytes(fs::path(FIXTURE_DIR) / (name + ".bin"));
        ASSERT_FALSE(expected.empty());
        const auto flash = Memories().flash;
        ASSERT_LE(expected.size(), flash.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin())) << name;
        EXPECT_TRUE(std::all_of(flash.begin() + static_cast<std::ptrdiff_t>(expected.size()), flash.end(),
                                [](std::uint8_t b) { return b == 0xFF; }))
            << name;
    }
}

TEST_F(Avrdude, WritesAndReadsBackTheFuses)
{
    ASSERT_EQ(Run("-U lfuse:w:0xa4:m -U hfuse:w:0xdf:m"), 0) << output;
    EXPECT_EQ(Violations(), 0) << report;
    const sim::AvrMemories m = Memories();
    EXPECT_EQ(m.lowFuse, 0xA4);
    EXPECT_EQ(m.highFuse, 0xDF);

    ASSERT_EQ(Run("-U lfuse:r:lfuse.hex:h -U hfuse:r:hfuse.hex:h"), 0) << output;
    EXPECT_EQ(ReadText(dir / "lfuse.hex"), "0xa4\n");
    EXPECT_EQ(ReadText(dir / "hfuse.hex"), "0xdf\n");
    EXPECT_EQ(Violations(), 0) << report;
}

TEST_F(Avrdude, FailsAtProgrammingEnableWithTheFlippedSamplingModel)
{
    EXPECT_NE(Run("", "TALVEN_SIM_SAMPLING=after"), 0) << output;
    EXPECT_NE(output.find("initialization failed"), std::string::npos) << output;
    EXPECT_EQ(output.find("device signature"), std::string::npos) << output;
}

TEST_F(Avrdude, ItsDefaultRateIsTooFastForTheFactoryClockAndIsRecorded)
{
    // 150,000 asked of libftdi is a divider of 600,000 baud: the pins run as
    // fast as the chip can, 1 us an SCK phase, shorter than 2 us at 1 MHz.
    const fs::path out = dir / "avrdude.out";
    const std::string cmd = kChildEnv + std::string("TALVEN_SIM_BOARD='") + Board().string() + "' TALVEN_SIM_REPORT='" +
                            (dir / "report.txt").string() + "' LD_PRELOAD='" FTDISIM_PATH "' timeout 120 '" AVRDUDE_PATH
                            "' -C +'" PROGRAMMER_CONF "' -c talven-sim -p m32 > '" + out.string() + "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << ReadText(out);
    report = ReadText(dir / "report.txt");
    EXPECT_NE(report.find("divider_baud=600000"), std::string::npos) << report;
    EXPECT_GT(Violations(), 0) << report;
    EXPECT_NE(report.find("SCK phase too short"), std::string::npos) << report;
}

// The preload library's fault switches, as a user trying them would see
// them: avrdude's verify catches the worn cell and the stuck fuse, and a
// pulled-out adapter fails the run.
TEST_F(Avrdude, ItsVerifyCatchesTheFaultSwitches)
{
    const fs::path blink = fs::path(FIXTURE_DIR) / "blink.hex";
    const auto image = ReadBytes(fs::path(FIXTURE_DIR) / "blink.bin");
    ASSERT_GT(image.size(), 0x41u);
    ASSERT_NE(image[0x41], 0xFF);

    EXPECT_NE(Run("-e -U flash:w:'" + blink.string() + "':i", "TALVEN_SIM_FLASH_STUCK=0x41"), 0) << output;
    EXPECT_NE(output.find("at addr 0x0041"), std::string::npos) << output;
    EXPECT_EQ(Memories().flash[0x41], 0xFF);
    EXPECT_EQ(Memories().flash[0x40], image[0x40]);

    EXPECT_NE(Run("-U lfuse:w:0xa4:m", "TALVEN_SIM_FUSES_STUCK=1"), 0) << output;
    EXPECT_NE(output.find("verification mismatch"), std::string::npos) << output;
    EXPECT_EQ(Memories().lowFuse, sim::kFactoryLowFuse);

    EXPECT_NE(Run("-e -U flash:w:'" + blink.string() + "':i", "TALVEN_SIM_PULL_AFTER=30"), 0) << output;
    EXPECT_EQ(output.find("bytes of flash verified"), std::string::npos) << output;

    // Without the switches the same board programs and verifies.
    ASSERT_EQ(Run("-e -U flash:w:'" + blink.string() + "':i -U lfuse:w:0xa4:m"), 0) << output;
    EXPECT_EQ(Memories().flash[0x41], image[0x41]);
    EXPECT_EQ(Memories().lowFuse, 0xA4);
}

} // namespace
