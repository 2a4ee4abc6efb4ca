// The adapter layer over the recording adapter: what each operation passes,
// the dialog texts, and how failures leave the module state.
#include "devices/d2xxunit.h"

#include "tests/support/programming_seams.h"
#include "tests/support/recording_adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace devices;
using Bytes = std::vector<std::uint8_t>;

// Calls the USB functions with a recording adapter beneath them and a list in place of the error
// dialog. A call goes from the function to the adapter, whose status function decides the outcome,
// and a failure comes back as a message in dialogs. The functions share module variables for the
// handle, rate, status and the two buffers, so tests set these directly and look at them
// afterwards. The seams that connect all this are in place only between SetUp and TearDown.
class D2xxUnitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The seams hold a pointer to the adapter and a lambda that captures this fixture, so they
        // must not outlive either. TearDown takes them away while both still exist.
        seams.emplace(isp::Seams{.adapter = &adapter,
                                 .errorDialog = [this](const std::string& m) { dialogs.push_back(m); }});
    }
    void TearDown() override { seams.reset(); }
    // Every operation fails with `code`.
    void FailAll(FtStatus code)
    {
        adapter.status = [code](const std::string&) { return code; };
    }

    testsupport::RecordingAdapter adapter;
    std::vector<std::string> dialogs;
    std::optional<testsupport::ProgrammingSeams> seams;
};

struct Operation {
    const char* name;  // as shown in the dialog
    const char* op;    // as the stand-in records it
    std::function<void()> call;
};

// The trailing blank in the bit mode name belongs to the text. The message adds its own blank
// before the dash, which makes two.
const std::vector<Operation> kOperations = {
    {"FT_Open", "open", [] { UsbOpen(); }},
    {"FT_Close", "close", [] { UsbClose(); }},
    {"FT_Read", "read", [] { UsbRead(25); }},
    {"FT_Write", "write", [] { UsbWrite(25); }},
    {"FT_SetBaudRate", "rate", [] { UsbSetBaudRate(); }},
    {"FT_SetBitMode ", "mode", [] { UsbSetBitMode(0xC8, 4); }},
};

TEST_F(D2xxUnitTest, EachFailedCallShowsOneDialogNamedAfterItsOperation)
{
    struct Status {
        FtStatus code;
        std::string suffix; // empty: the whole message is empty
    };
    // Codes 8 and 9 have no dash in their text, and codes without a text yield an empty message
    // that lacks even the operation's name.
    const std::vector<Status> statuses = {
        {2, " - Device not found..."},
        {8, " Device not opened for erase..."},
        {9, " Device not opened for write..."},
        {17, " - Other error ..."},
        {18, ""},
        {0xFFFFFFFFu, ""},
    };
    for (const auto& op : kOperations) {
        for (const auto& st : statuses) {
            SCOPED_TRACE(std::string(op.name) + " status " + std::to_string(st.code));
            dialogs.clear();
            adapter.calls.clear();
            // Fails only the operation under test, so a second adapter call hidden inside it would
            // succeed and then show up in Ops().
            adapter.status = [&](const std::string& name) { return name == op.op ? st.code : 0u; };
            op.call();
            ASSERT_EQ(adapter.Ops(), op.op);
            // An empty message still opens a dialog: for status 18 the list must hold one empty
            // string, not be empty. For FT_Read with status 8 it holds "FT_Read Device not opened
            // for erase...".
            const std::string expected = st.suffix.empty() ? "" : op.name + st.suffix;
            EXPECT_EQ(dialogs, std::vector<std::string>{expected});
        }
    }
}

TEST_F(D2xxUnitTest, SuccessShowsNothing)
{
    for (const auto& op : kOperations)
        op.call();
    // Reporting status 0 directly must be silent as well, and it makes no adapter call, so the
    // count below stays at one per operation.
    UsbReportError("FT_Write", 0);
    EXPECT_TRUE(dialogs.empty());
    EXPECT_EQ(adapter.calls.size(), kOperations.size());
}

TEST_F(D2xxUnitTest, BitModeMessageHasTwoBlanksBeforeTheDash)
{
    EXPECT_EQ(UsbErrorMessage("FT_SetBitMode ", 4), "FT_SetBitMode  - General IO error...");
    EXPECT_EQ(UsbErrorMessage("FT_Write", 9), "FT_Write Device not opened for write...");
    EXPECT_EQ(UsbErrorMessage("FT_Open", 0), "");
}

TEST_F(D2xxUnitTest, FailedOpenLetsEveryFollowingCallFailWithItsOwnDialog)
{
    // The failed open must leave this value alone, which makes it recognisable in the later calls.
    UsbHandle = 0x77; // from an earlier, closed open
    adapter.status = [](const std::string& op) { return op == "open" ? FT_DEVICE_NOT_FOUND : FT_INVALID_HANDLE; };

    // A failed open does not block what follows. The later calls still reach the adapter and are
    // turned down there, each with its own message.
    UsbOpen();
    UsbSetBitMode(0xC8, 4);
    UsbBaudRate = 9600;
    UsbSetBaudRate();
    UsbWrite(25);
    UsbRead(25);
    UsbClose();

    EXPECT_EQ(adapter.Ops(), "open mode rate write read close");
    EXPECT_EQ(dialogs, (std::vector<std::string>{
                           "FT_Open - Device not found...",
                           "FT_SetBitMode  - Invalid handle...",
                           "FT_SetBaudRate - Invalid handle...",
                           "FT_Write - Invalid handle...",
                           "FT_Read - Invalid handle...",
                           "FT_Close - Invalid handle...",
                       }));
    // Starts at 1 because entry 0 is the open itself, which has no handle to pass.
    for (std::size_t i = 1; i < adapter.calls.size(); ++i)
        EXPECT_EQ(adapter.calls[i].handle, 0x77u) << "calls pass whatever the handle holds";
}

TEST_F(D2xxUnitTest, HandleComesFromOpenAndOutlivesClose)
{
    UsbOpen();
    UsbClose();
    // The value is the one the recording adapter hands out on open. Closing does not reset it, so
    // a nonzero handle does not prove that the device is open.
    EXPECT_EQ(UsbHandle, 0x1234u);
    EXPECT_EQ(adapter.calls.back().handle, 0x1234u);
}

TEST_F(D2xxUnitTest, OnlyReadAndWriteSetTheStatus)
{
    FailAll(FT_IO_ERROR);
    // A marker that differs from the failing status, so any write to the variable by the four
    // calls below would show.
    UsbStatus = 123;
    UsbOpen();
    UsbSetBitMode(0xC8, 1);
    UsbSetBaudRate();
    UsbClose();
    EXPECT_EQ(UsbStatus, 123u);

    UsbWrite(1);
    EXPECT_EQ(UsbStatus, FT_IO_ERROR);
    // Success is stored too: the read replaces the earlier I/O error with FT_OK, so the variable
    // tells only about the latest read or write.
    FailAll(FT_OK);
    UsbRead(1);
    EXPECT_EQ(UsbStatus, FT_OK);
    FailAll(FT_OTHER_ERROR);
    UsbRead(1);
    EXPECT_EQ(UsbStatus, FT_OTHER_ERROR);
}

TEST_F(D2xxUnitTest, ShortReadLeavesTheRestOfTheInBuffer)
{
    // The fill pattern differs from the answer's 0x11, which shows exactly how far the read wrote.
    std::fill(std::begin(UsbInBuffer), std::end(UsbInBuffer), std::uint8_t{0xA5});
    adapter.answer = [](const Bytes&) { return Bytes(100, 0x11); };
    adapter.readLimit = 4;

    // Ten bytes are asked for and four arrive. Bytes 4 to 9 keep their old contents, as do 10 and
    // 11 beyond the request. The status stays FT_OK, so a caller learns of a short read only from
    // the returned count.
    EXPECT_EQ(UsbRead(10), 4u);
    EXPECT_EQ(Bytes(UsbInBuffer, UsbInBuffer + 12),
              (Bytes{0x11, 0x11, 0x11, 0x11, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5}));
    EXPECT_EQ(UsbStatus, FT_OK);
}

TEST_F(D2xxUnitTest, WriteSendsCountBytesFromTheStartOfTheOutBuffer)
{
    // Fills eight bytes but sends five, so a wrong start or length would change the recorded
    // bytes.
    for (int i = 0; i < 8; ++i)
        UsbOutBuffer[i] = static_cast<std::uint8_t>(0xF0 + i);
    EXPECT_EQ(UsbWrite(5), 5u);
    EXPECT_EQ(adapter.calls.at(0).bytes, (Bytes{0xF0, 0xF1, 0xF2, 0xF3, 0xF4}));
}

TEST_F(D2xxUnitTest, CountsStayWithinTheBuffers)
{
    UsbWrite(kUsbBufferSize);
    UsbRead(kUsbBufferSize);
    // Too large a count is cut down to the buffer size and the call still goes out. The largest
    // 32-bit value also guards against a sum that wraps round.
    UsbWrite(kUsbBufferSize + 1000);
    UsbRead(0xFFFFFFFFu);
    ASSERT_EQ(adapter.Ops(), "write read write read");
    for (const auto& c : adapter.calls)
        EXPECT_EQ(c.value, kUsbBufferSize) << c.op;
}

TEST_F(D2xxUnitTest, RateIsWhateverTheVariableHoldsAtTheCall)
{
    // Relies on the rate variable being 0 at the start of the test. The call passes that on as it
    // is, without a default or a complaint.
    UsbSetBaudRate();
    UsbBaudRate = 38400;
    UsbSetBaudRate();
    UsbSetBitMode(0xC8, 0);
    ASSERT_EQ(adapter.Ops(), "rate rate mode");
    EXPECT_EQ(adapter.calls[0].value, 0u) << "never assigned";
    EXPECT_EQ(adapter.calls[1].value, 38400u);
    EXPECT_EQ(adapter.calls[2].mask, 0xC8u);
    EXPECT_EQ(adapter.calls[2].value, 0u);
}

TEST(D2xxUnitNoAdapter, EveryCallFailsAndIsReported)
{
    std::vector<std::string> dialogs;
    // Declared after dialogs, which its lambda refers to, so it is destroyed first.
    const testsupport::ProgrammingSeams seams(isp::Seams{.adapter = nullptr, .errorDialog = [&](const std::string& m) { dialogs.push_back(m); }});
    EXPECT_EQ(UsbOpen(), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(UsbSetBitMode(0xC8, 1), FT_INVALID_HANDLE);
    // A read returns a byte count and not a status, so without an adapter it gives 0 and leaves
    // the reason in UsbStatus.
    EXPECT_EQ(UsbRead(3), 0u);
    EXPECT_EQ(UsbStatus, FT_INVALID_HANDLE);
    // Open, bit mode and read each report once, although no adapter was there to call.
    EXPECT_EQ(dialogs.size(), 3u);
}

} // namespace
