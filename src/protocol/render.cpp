#include "protocol/render.h"

namespace ostrel {

int RenderMessageText(const std::uint8_t*, int, int, char16_t*, int) { return 0; }
int RenderLogLine(const RecordSlot*, char*) { return 0; }
int FormatStampText(std::uint32_t, char*) { return 0; }

}  // namespace ostrel
