// The document: registry from the settings file, the three queues, the access points, and what
// a configured console costs in memory before any traffic arrives.
#include "app/document.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "protocol/dispatcher.h"
#include "protocol/wire.h"
#include "support/temp_settings.h"

namespace ostrel {
namespace {

using testing::TempSettingsFile;

// "VmRSS" or "VmSize" of this process in KiB.
long StatusKiB(const std::string& field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

std::string TenTagsFile() {
    std::string text = "[transfer]\nuse=1\nrxport=777\n[anchorname]\n1A01=A1\n1A02=A2\n[tagname]\n";
    for (int i = 0; i < 10; ++i) text += "2B0" + std::to_string(i) + "=R" + std::to_string(i) + "\n";
    return text;
}

TEST(DocumentTest, BuildsRegistryAndQueuesAndPublishesTheRegistry) {
    TempSettingsFile file;
    file.Write(TenTagsFile());
    {
        COstrelDoc doc;
        EXPECT_EQ(g_registry.load(), &doc.registry());
        {
            std::lock_guard<std::mutex> g(doc.registry().lock());
            EXPECT_EQ(doc.registry().anchors().size(), 2u);
            EXPECT_EQ(doc.registry().tags().size(), 10u);
        }
        EXPECT_EQ(doc.trafficQueue().capacity(), 262144u);
        EXPECT_EQ(doc.eventQueue().capacity(), 16384u);
        EXPECT_EQ(doc.sampleQueue().capacity(), 131072u);
        // Records reach the queues only while the log view link is published.
        const std::uint8_t ack[7] = {0x51, 0x4D, 0x66, 1, 0, 0x05, 0x01};
        DispatchFrames(ack, 7, 1);
        EXPECT_EQ(doc.trafficQueue().writeCount(), 0u);
        doc.PublishLogView();
        DispatchFrames(ack, 7, 2);
        EXPECT_EQ(doc.trafficQueue().writeCount(), 1u);
    }
    EXPECT_EQ(g_registry.load(), nullptr) << "withdrawn before the registry goes";
    EXPECT_EQ(g_logView.load(), nullptr);
}

TEST(DocumentTest, TenConfiguredTagsCostNoResidentMemoryAtStart) {
    TempSettingsFile file;
    file.Write(TenTagsFile());
    const long rssBefore = StatusKiB("VmRSS");
    const long sizeBefore = StatusKiB("VmSize");
    ASSERT_GT(rssBefore, 0);
    COstrelDoc doc;
    const long rssGrowth = StatusKiB("VmRSS") - rssBefore;
    const long sizeGrowth = StatusKiB("VmSize") - sizeBefore;
    // The ten tags' rings (about 21 MiB each) and the queues (25 MiB) are reserved...
    const long ringsKiB = 10L *
                          static_cast<long>(QmTag::kSampleCapacity * sizeof(SampleGroup) +
                                            QmTag::kPositionCapacity * sizeof(PositionEntry)) /
                          1024;
    EXPECT_GE(sizeGrowth, ringsKiB) << "address space growth in KiB";
    // ...but not committed until entries are written.
    EXPECT_LT(rssGrowth, 16L * 1024) << "resident growth in KiB";
    std::printf("ten tags: address space +%ld KiB, resident +%ld KiB\n", sizeGrowth, rssGrowth);
}

}  // namespace
}  // namespace ostrel
