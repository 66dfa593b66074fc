/*
 * Turns an event payload into a Chinese console sentence. The event code picks the wording, and
 * the same value slot means different things from code to code, so a case here must agree with the
 * order of values given to PushEvent. Two helpers cover sentences that share a pattern; other
 * cases append their pieces directly to a bounded writer over the caller's buffer. The byte
 * overload checks the length and copies the payload out, then takes the same path.
 */
#include "records/event_text.h"

#include <cstring>

#include "app/text.h"

namespace ostrel {
namespace {

using Out = BoundedText<char16_t>;

void SerialText(Out& o, std::u16string_view before, const EventPayload& e, std::u16string_view after) {
    o.append(before);
    o.appendInt(e.value[0]);
    o.append(after);
}

// The bar in what marks where the port goes and is not printed. It must be present: without it
// find returns npos, npos + 1 wraps to 0, and the whole text would appear on both sides of the
// port.
void SerialErrorText(Out& o, std::u16string_view what, const EventPayload& e) {
    // "$ <what-before>【COM%d】<what-after>失败，错误码0x%.8X。"
    o.append(what.substr(0, what.find(u'|')));
    o.append(u"【COM");
    o.appendInt(e.value[0]);
    o.append(u"】");
    o.append(what.substr(what.find(u'|') + 1));
    o.append(u"失败，错误码0x");
    o.appendHex(static_cast<std::uint32_t>(e.value[1]), 8, true);
    o.append(u"。");
}

}  // namespace

int FormatEventText(const EventPayload& e, char16_t* buf, int cap) {
    Out o(buf, cap);
    switch (e.code) {
        case kEventSerialOpened:
            SerialText(o, u"$ 打开串口【COM", e, u"】成功。");
            break;
        case kEventCommandSent: {
            static const char16_t* const kNames[] = {u"告知基站位置", u"修改运行参数", u"设置目标位置"};
            o.append(u"$ 对设备【");
            o.appendHex(static_cast<std::uint32_t>(e.value[0]), 8, true);
            o.append(u"】进行\"");
            // The value indexes kNames directly, so it is range-checked first; any other value
            // leaves the quotes empty.
            if (e.value[1] >= 0 && e.value[1] <= 2) o.append(std::u16string_view(kNames[e.value[1]]));
            o.append(u"\"操作。");
            break;
        }
        case kEventPositioningStarted:
            o.append(u"$ 开始计算标签位置。");
            break;
        case kEventPositioningStopped:
            o.append(u"$ 停止计算标签位置。");
            break;
        case kEventUdpListening:
            SerialText(o, u"$ 开始监听UDP端口【", e, u"】。");
            break;
        case kEventSerialOpenFailed:
            SerialText(o, u"$ 打开串口【COM", e, u"】失败。");
            break;
        case kEventSerialFileFailed:
            // Nothing follows the bar, so the failure wording comes straight after the port.
            SerialErrorText(o, u"$ 打开串口文件|", e);
            break;
        case kEventSerialTimeoutsFailed:
            // Port 3 with error 5 reads "$ 设置串口【COM3】超时时间失败，错误码0x00000005。"
            SerialErrorText(o, u"$ 设置串口|超时时间", e);
            break;
        case kEventSerialMaskFailed:
            SerialErrorText(o, u"$ 设置串口|掩码", e);
            break;
        case kEventSerialStateReadFailed:
            SerialErrorText(o, u"$ 读取串口|状态", e);
            break;
        case kEventSerialDcbFailed:
            SerialErrorText(o, u"$ 建立串口|DCB", e);
            break;
        case kEventSerialStateWriteFailed:
            SerialErrorText(o, u"$ 设置串口|状态", e);
            break;
        case kEventUdpOpenFailed:
            SerialText(o, u"$ 打开UDP接收端口【", e, u"】失败。");
            break;
        case kEventFrameLengthError:
            o.append(u"$ 收到的报文包体长度错误，标为");
            o.appendInt(e.value[0]);
            o.append(u"，实际");
            o.appendInt(e.value[1]);
            o.append(u"。");
            break;
        case kEventFrameTypeUnknown:
            o.append(u"$ 收到的报文类型不可识别（");
            o.appendInt(e.value[0]);
            o.append(u"）。");
            break;
        case kEventSequenceGap:
            // The text order differs from the slot order: the two IDs come from slots 2 and 3, the
            // previous and current sequence numbers from slots 0 and 1.
            o.append(u"$ 收到的报文组序号不连续，可能丢包：{TagID:");
            o.appendHex(static_cast<std::uint32_t>(e.value[2]), 4, true);
            o.append(u", AnchorID:");
            o.appendHex(static_cast<std::uint32_t>(e.value[3]), 4, true);
            o.append(u", Last-SEQ:");
            o.appendInt(e.value[0]);
            o.append(u", Cur-SEQ:");
            o.appendInt(e.value[1]);
            o.append(u"}");
            break;
        case kEventSerialLost:
            o.append(u"$ 串口【COM");
            o.appendInt(e.value[0]);
            o.append(u"】已断开，错误码0x");
            o.appendHex(static_cast<std::uint32_t>(e.value[1]), 8, true);
            o.append(u"。");
            break;
        case kEventRecordingFileFailed:
            o.append(u"$ 创建记录文件失败，错误码0x");
            // The error is in slot 1, as in the serial failures; the recording writer passes 0 in
            // slot 0, which is not shown.
            o.appendHex(static_cast<std::uint32_t>(e.value[1]), 8, true);
            o.append(u"，报文只保存在内存中。");
            break;
        default:
            break;
    }
    return o.size();
}

int FormatEventText(const std::uint8_t* payload, int payloadLength, char16_t* buf, int cap) {
    // Longer payloads are accepted and their extra bytes ignored; a shorter one would make the
    // copy below read past its end.
    if (payload == nullptr || payloadLength < static_cast<int>(sizeof(EventPayload))) return 0;
    EventPayload e;
    // Copied rather than cast, since a byte pointer need not be aligned for the struct's integers.
    std::memcpy(&e, payload, sizeof e);
    return FormatEventText(e, buf, cap);
}

}  // namespace ostrel
