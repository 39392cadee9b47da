/*
 * Checks the BMP pieces against worked numbers, then the whole rendering path. BuildIconBmp's
 * output is read back at fixed header offsets, with each of the four depths listing its table
 * size, pixel bytes, pixel offset and file size. Rendering is checked for its fallback choices: an
 * empty name, missing files, a real program, and share names that must not be opened.
 */
#include "bridge/get_icon.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace bridge {
namespace {

// memcpy rather than a cast, since offsets such as 2 are not 4-byte aligned; the value is read in
// host order, which is the file's order on a little-endian host.
uint32_t ReadUint32(const std::string& bytes, size_t offset) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}
uint16_t ReadUint16(const std::string& bytes, size_t offset) {
    uint16_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

TEST(BmpBitsPerPixel, MapsScreenDepthsToBmpDepths) {
    const int cases[][2] = {{1, 1}, {2, 4}, {4, 4}, {8, 8}, {15, 24}, {16, 24}, {32, 24}};
    for (const auto& c : cases)
        EXPECT_EQ(BmpBitsPerPixel(c[0]), c[1]) << c[0];
}

TEST(BuildIconBmp, LaysOutHeadersColourTableAndPixels) {
    struct Case {
        int bits;
        size_t colours;
        size_t pixelBytes;
        uint32_t pixelOffset;
        uint32_t fileSize;
    };
    // 1 bit: 4-byte rows make 64 pixel bytes, at offset 54 + 2*4 = 62, for 126 in total. 24 bits:
    // 768 bytes at 54, for 822.
    const Case cases[] = {
        {1, 2, 64, 62, 126},
        {4, 16, 128, 118, 246},
        {8, 256, 256, 1078, 1334},
        {24, 0, 768, 54, 822},
    };
    for (const Case& c : cases) {
        std::vector<RGBQUAD> colours(c.colours, RGBQUAD{1, 2, 3, 0});
        const std::string pixels(c.pixelBytes, '\x7f');
        const std::string bmp = BuildIconBmp(c.bits, colours, pixels);
        ASSERT_EQ(bmp.size(), c.fileSize) << c.bits;
        EXPECT_EQ(bmp.substr(0, 2), "BM");
        EXPECT_EQ(ReadUint32(bmp, 2), c.fileSize);
        EXPECT_EQ(ReadUint32(bmp, 6), 0u);
        EXPECT_EQ(ReadUint32(bmp, 10), c.pixelOffset);
        EXPECT_EQ(ReadUint32(bmp, 14), 40u);
        EXPECT_EQ(ReadUint32(bmp, 18), 16u);
        EXPECT_EQ(ReadUint32(bmp, 22), 16u);
        EXPECT_EQ(ReadUint16(bmp, 26), 1u);
        EXPECT_EQ(ReadUint16(bmp, 28), c.bits);
        // Offsets 30 to 53 hold the compression, where BI_RGB is 0, and the five zeroed fields
        // after it.
        for (size_t field = 30; field < 54; field += 4) {
            EXPECT_EQ(ReadUint32(bmp, field), 0u);
        }
        if (c.colours > 0) {
            // RGBQUAD{1,2,3,0} sets blue, green, red and reserved, the order they take in the
            // file.
            EXPECT_EQ(bmp.substr(54, 4), std::string("\x01\x02\x03\x00", 4));
        }
        EXPECT_EQ(bmp.substr(c.pixelOffset), pixels);
    }
}

// 767 is one byte short of 24 bits' 768; 16 entries do not fit 8 bits' 256; 16 is no BMP depth
// here.
TEST(BuildIconBmp, RefusesDataThatDoesNotFitTheDepth) {
    EXPECT_EQ(BuildIconBmp(24, {}, std::string(767, '\0')), "");
    EXPECT_EQ(BuildIconBmp(8, std::vector<RGBQUAD>(16), std::string(256, '\0')), "");
    EXPECT_EQ(BuildIconBmp(16, {}, std::string(512, '\0')), "");
}

TEST(FallbackIconIndex, ChoosesByTheLastExtension) {
    struct Case {
        const wchar_t* name;
        int index;
    };
    // ".exe" alone counts too, since the dot at position 0 starts the extension.
    const Case cases[] = {
        {L"", 0},       {L"C:\\x\\a.EXE", 2}, {L"a.exe", 2},          {L"a.txt", 72},
        {L"noext", 72}, {L"a.exe.txt", 72},   {L"dir.exe\\file", 72}, {L".exe", 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FallbackIconIndex(c.name), c.index) << c.name;
}

// A buffer of all 0xff would mean only the white fill came through.
TEST(RenderFileIconBmp, DrawsTheFileIconOrTheShellFallback) {
    const std::string empty = RenderFileIconBmp(L"");
    const std::string missingExe = RenderFileIconBmp(L"C:\\no\\such\\folder\\tool.exe");
    const std::string missingText = RenderFileIconBmp(L"C:\\no\\such\\folder\\notes.txt");
    const std::string notepad = RenderFileIconBmp(L"C:\\windows\\notepad.exe");
    for (const std::string* bmp : {&empty, &missingExe, &missingText, &notepad}) {
        // The headless screen is 32 bits deep: a 24-bit picture.
        ASSERT_EQ(bmp->size(), 822u);
        EXPECT_EQ(ReadUint32(*bmp, 10), 54u);
        EXPECT_EQ(ReadUint16(*bmp, 28), 24u);
        EXPECT_NE(bmp->substr(54), std::string(768, '\xff')) << "nothing drawn";
    }
    // Wine draws shell32.dll's icons 2 and 72 alike, so only index 0 tells apart.
    EXPECT_NE(empty, missingExe);
    EXPECT_NE(empty, missingText);
    EXPECT_NE(notepad, missingExe);
    // A share name is never opened: it gets the fallback of its extension.
    EXPECT_EQ(RenderFileIconBmp(L"\\\\server\\share\\notes.txt"), missingText);
    EXPECT_EQ(RenderFileIconBmp(L"//server/share/tool.exe"), missingExe);
}

}  // namespace
}  // namespace bridge
