/*
 * Pins the message text for a table of event codes. Text builds a payload, formats it into a
 * UTF-16 buffer and converts the result to UTF-8 for comparison. Separate tests cover small
 * buffers and short or null payloads.
 */
#include "records/event_text.h"

#include <gtest/gtest.h>

#include <string>

#include "app/text.h"

namespace ostrel {
namespace {

std::string Text(std::int32_t code, std::int32_t v1 = 0, std::int32_t v2 = 0, std::int32_t v3 = 0,
                 std::int32_t v4 = 0, int cap = 512) {
    EventPayload e{code, {v1, v2, v3, v4}};
    char16_t buf[512];
    // The returned count, not a terminator, sets the text length. A caller's cap must not exceed
    // the 512 units of buf.
    int n = FormatEventText(e, buf, cap);
    return Utf16ToUtf8(std::u16string_view(buf, static_cast<std::size_t>(n)));
}

struct EventCase {
    std::int32_t code, v1, v2, v3, v4;
    const char* text;
};

class EventTextTest : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventTextTest, FormatsEveryCode) {
    const EventCase& c = GetParam();
    EXPECT_EQ(Text(c.code, c.v1, c.v2, c.v3, c.v4), c.text);
}

// Device ids and error codes print as eight uppercase hex digits, so -1 becomes FFFFFFFF, but code
// -13 prints its ids with four. That code takes sequence numbers in v1 and v2 and ids in v3 and
// v4, though the text shows the ids first. An unknown operation, such as 9 under code 2, leaves
// empty quotes, while codes without a message, such as 0 and -9, give an empty string.
INSTANTIATE_TEST_SUITE_P(
    Codes, EventTextTest,
    ::testing::Values(
        EventCase{1, 3, 0, 0, 0, "$ 打开串口【COM3】成功。"},
        EventCase{2, 0x2B01, 0, 0, 0, "$ 对设备【00002B01】进行\"告知基站位置\"操作。"},
        EventCase{2, -1, 1, 0, 0, "$ 对设备【FFFFFFFF】进行\"修改运行参数\"操作。"},
        EventCase{2, 0x2B01, 2, 0, 0, "$ 对设备【00002B01】进行\"设置目标位置\"操作。"},
        EventCase{2, 0x2B01, 9, 0, 0, "$ 对设备【00002B01】进行\"\"操作。"},
        EventCase{3, 0, 0, 0, 0, "$ 开始计算标签位置。"}, EventCase{4, 0, 0, 0, 0, "$ 停止计算标签位置。"},
        EventCase{5, 777, 0, 0, 0, "$ 开始监听UDP端口【777】。"},
        EventCase{-1, 7, 0, 0, 0, "$ 打开串口【COM7】失败。"},
        EventCase{-2, 7, 2, 0, 0, "$ 打开串口文件【COM7】失败，错误码0x00000002。"},
        EventCase{-3, 1, 0x1F, 0, 0, "$ 设置串口【COM1】超时时间失败，错误码0x0000001F。"},
        EventCase{-4, 1, 5, 0, 0, "$ 设置串口【COM1】掩码失败，错误码0x00000005。"},
        EventCase{-5, 1, 5, 0, 0, "$ 读取串口【COM1】状态失败，错误码0x00000005。"},
        EventCase{-6, 1, 22, 0, 0, "$ 建立串口【COM1】DCB失败，错误码0x00000016。"},
        EventCase{-7, 1, -1, 0, 0, "$ 设置串口【COM1】状态失败，错误码0xFFFFFFFF。"},
        EventCase{-8, 0, 0, 0, 0, "$ 打开UDP接收端口【0】失败。"},
        EventCase{-11, 40, 18, 0, 0, "$ 收到的报文包体长度错误，标为40，实际18。"},
        EventCase{-12, 66, 0, 0, 0, "$ 收到的报文类型不可识别（66）。"},
        EventCase{-13, 5, 7, 0x2B01, 0x1A01,
                  "$ 收到的报文组序号不连续，可能丢包：{TagID:2B01, AnchorID:1A01, Last-SEQ:5, Cur-SEQ:7}"},
        EventCase{-14, 3, 5, 0, 0, "$ 串口【COM3】已断开，错误码0x00000005。"},
        EventCase{-15, 0, 13, 0, 0, "$ 创建记录文件失败，错误码0x0000000D，报文只保存在内存中。"},
        EventCase{0, 0, 0, 0, 0, ""}, EventCase{7, 0, 0, 0, 0, ""}, EventCase{-9, 0, 0, 0, 0, ""},
        EventCase{-10, 0, 0, 0, 0, ""}));

TEST(EventTextBoundsTest, CutsToTheBuffer) {
    std::string full = Text(-12, 66);
    std::string cut = Text(-12, 66, 0, 0, 0, 5);
    // The cap counts UTF-16 units: the dollar sign, the space and three characters use all 5, with
    // none kept for a terminator.
    EXPECT_EQ(cut, "$ 收到的");
    EXPECT_EQ(full.rfind(cut, 0), 0u);
    EXPECT_EQ(Text(-12, 66, 0, 0, 0, 0), "");
}

TEST(EventTextBoundsTest, ShortPayloadHasNoText) {
    std::uint8_t payload[19] = {};
    char16_t buf[64];
    // A payload is five 32-bit fields, 20 bytes, so 19 is one short. The null case passes the full
    // 20, so the length cannot be what yields 0.
    EXPECT_EQ(FormatEventText(payload, 19, buf, 64), 0);
    EXPECT_EQ(FormatEventText(nullptr, 20, buf, 64), 0);
}

}  // namespace
}  // namespace ostrel
