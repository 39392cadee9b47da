/*
 * Turns a file name into a 16 x 16 BMP of its small icon. LoadSmallIcon tries the file's own first
 * icon, then the shell32.dll icon that FallbackIconIndex picks, then shell32's icon 0.
 * RenderFileIconBmp draws that icon on white into a screen-compatible bitmap and reads it back
 * with GetDIBits at the depth BmpBitsPerPixel derives. BuildIconBmp then checks the sizes and
 * writes the headers in front; every failure gives an empty string.
 */
#include "bridge/get_icon.h"

#include <shellapi.h>

#include <cstring>

#include "util/ascii.h"
#include "util/unique_gdi.h"

namespace bridge {
namespace {

using util::UniqueBitmap;
using util::UniqueIcon;
using util::UniqueMemoryDc;
using util::UniqueScreenDc;

// BMP rows are padded to whole 32-bit words. At 16 pixels, 1 bit gives (16+31)/32*4 = 4 bytes, 4
// bits 8, 8 bits 16, and 24 bits (384+31)/32*4 = 48.
int BmpRowBytes(int bitsPerPixel) {
    return ((bitsPerPixel * kIconBmpSize + 31) / 32) * 4;
}

// Depths up to 8 bits carry a palette of 2^bits entries (2, 16, 256); 24 bits carries none.
size_t ColourTableEntries(int bitsPerPixel) {
    return bitsPerPixel <= 8 ? size_t{1} << bitsPerPixel : 0;
}

// Writes sizeof(Value) bytes lowest first, as BMP fields are little-endian; shifting the widened
// value keeps this independent of the host's byte order.
template <typename Value>
void AppendLittleEndian(std::string& out, Value value) {
    for (size_t i = 0; i < sizeof(Value); ++i) {
        out.push_back(
            static_cast<char>((static_cast<unsigned long long>(value) >> (8 * i)) & 0xFF));
    }
}

UniqueIcon ExtractSmallIcon(const std::wstring& path, int index) {
    HICON icon = nullptr;
    if (::ExtractIconExW(path.c_str(), index, nullptr, &icon, 1) == UINT_MAX)
        return UniqueIcon();
    return UniqueIcon(icon);
}

std::wstring Shell32Path() {
    wchar_t folder[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return L"shell32.dll";
    return std::wstring(folder, length) + L"\\shell32.dll";
}

bool MayOpen(std::wstring_view fileName) {
    return !fileName.empty() && fileName[0] != L'\\' && fileName[0] != L'/';
}

// A name that may not be opened, or whose file gives no icon, falls to shell32.dll. If that index
// fails and was not already 0, icon 0 is the last try.
UniqueIcon LoadSmallIcon(std::wstring_view fileName) {
    if (MayOpen(fileName)) {
        UniqueIcon own = ExtractSmallIcon(std::wstring(fileName), 0);
        if (own)
            return own;
    }
    const std::wstring shell32 = Shell32Path();
    const int fallback = FallbackIconIndex(fileName);
    UniqueIcon icon = ExtractSmallIcon(shell32, fallback);
    if (!icon && fallback != 0)
        icon = ExtractSmallIcon(shell32, 0);
    return icon;
}

}  // namespace

// Rounds the screen depth up to the next BMP depth, with everything above 8 written as 24: 2
// becomes 4, and 15, 16 and 32 all become 24.
int BmpBitsPerPixel(int screenBits) {
    if (screenBits <= 1)
        return 1;
    if (screenBits <= 4)
        return 4;
    if (screenBits <= 8)
        return 8;
    return 24;
}

std::string BuildIconBmp(int bitsPerPixel, const std::vector<RGBQUAD>& colours,
                         std::string_view pixels) {
    // A depth that BmpBitsPerPixel would not produce, such as 16, is refused.
    if (BmpBitsPerPixel(bitsPerPixel) != bitsPerPixel)
        return std::string();
    if (colours.size() != ColourTableEntries(bitsPerPixel))
        return std::string();
    const size_t pixelBytes = static_cast<size_t>(BmpRowBytes(bitsPerPixel)) * kIconBmpSize;
    if (pixels.size() != pixelBytes)
        return std::string();

    // The 14-byte file header plus the 40-byte info header give 54, the pixel offset at 24 bits;
    // at 8 bits, 256 table entries add 1024, giving 1078.
    const size_t headerBytes = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
    const size_t pixelOffset = headerBytes + colours.size() * sizeof(RGBQUAD);
    const size_t fileBytes = pixelOffset + pixelBytes;

    std::string file;
    file.reserve(fileBytes);
    file += "BM";
    AppendLittleEndian<DWORD>(file, static_cast<DWORD>(fileBytes));
    AppendLittleEndian<WORD>(file, 0);
    AppendLittleEndian<WORD>(file, 0);
    AppendLittleEndian<DWORD>(file, static_cast<DWORD>(pixelOffset));

    AppendLittleEndian<DWORD>(file, sizeof(BITMAPINFOHEADER));
    AppendLittleEndian<LONG>(file, kIconBmpSize);
    AppendLittleEndian<LONG>(file, kIconBmpSize);
    AppendLittleEndian<WORD>(file, 1);
    AppendLittleEndian<WORD>(file, static_cast<WORD>(bitsPerPixel));
    AppendLittleEndian<DWORD>(file, BI_RGB);
    for (int i = 0; i < 5; ++i)
        AppendLittleEndian<DWORD>(file, 0);  // size, resolutions, colours

    for (const RGBQUAD& colour : colours) {
        file.push_back(static_cast<char>(colour.rgbBlue));
        file.push_back(static_cast<char>(colour.rgbGreen));
        file.push_back(static_cast<char>(colour.rgbRed));
        file.push_back(static_cast<char>(colour.rgbReserved));
    }
    file.append(pixels);
    return file;
}

// Only the text from the last dot counts, so "a.exe.txt" gives 72, and "dir.exe\file" has the
// extension ".exe\file", which is not ".exe".
int FallbackIconIndex(std::wstring_view fileName) {
    if (fileName.empty())
        return 0;
    const size_t dot = fileName.rfind(L'.');
    if (dot != std::wstring_view::npos) {
        const std::wstring_view extension = fileName.substr(dot);
        if (util::EqualsIgnoreAsciiCase(extension, L".exe"))
            return 2;
    }
    return 72;
}

std::string RenderFileIconBmp(std::wstring_view fileName) {
    const UniqueIcon icon = LoadSmallIcon(fileName);
    if (!icon)
        return std::string();

    const UniqueScreenDc screen(::GetDC(nullptr));
    if (!screen)
        return std::string();
    const UniqueMemoryDc canvas(::CreateCompatibleDC(screen.get()));
    // Made compatible with the screen rather than the memory DC, whose initial bitmap is
    // monochrome.
    const UniqueBitmap bitmap(::CreateCompatibleBitmap(screen.get(), kIconBmpSize, kIconBmpSize));
    if (!canvas || !bitmap)
        return std::string();

    // The white fill comes first so that transparent parts of the icon come out white. The old
    // bitmap is selected back before GetDIBits, which needs the bitmap out of every DC.
    const HGDIOBJ previousBitmap = ::SelectObject(canvas.get(), bitmap.get());
    const RECT square{0, 0, kIconBmpSize, kIconBmpSize};
    ::FillRect(canvas.get(), &square, static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH)));
    ::DrawIconEx(canvas.get(), 0, 0, icon.get(), kIconBmpSize, kIconBmpSize, 0, nullptr, DI_NORMAL);
    ::SelectObject(canvas.get(), previousBitmap);

    // One plane of 32 bits, for example, gives 24-bit output.
    const int bitsPerPixel = BmpBitsPerPixel(::GetDeviceCaps(screen.get(), PLANES) *
                                             ::GetDeviceCaps(screen.get(), BITSPIXEL));
    const size_t tableEntries = ColourTableEntries(bitsPerPixel);

    // Room for the info header and the largest colour table that GetDIBits fills in.
    std::vector<unsigned char> info(sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD));
    auto* header = reinterpret_cast<BITMAPINFOHEADER*>(info.data());
    // GetDIBits converts into the depth and BI_RGB layout set here, and for depths up to 8 fills
    // the colour table after the header.
    header->biSize = sizeof(BITMAPINFOHEADER);
    header->biWidth = kIconBmpSize;
    header->biHeight = kIconBmpSize;
    header->biPlanes = 1;
    header->biBitCount = static_cast<WORD>(bitsPerPixel);
    header->biCompression = BI_RGB;

    std::string pixels(static_cast<size_t>(BmpRowBytes(bitsPerPixel)) * kIconBmpSize, '\0');
    const HPALETTE previousPalette = ::SelectPalette(
        canvas.get(), static_cast<HPALETTE>(::GetStockObject(DEFAULT_PALETTE)), FALSE);
    ::RealizePalette(canvas.get());
    const int rows = ::GetDIBits(canvas.get(), bitmap.get(), 0, kIconBmpSize, pixels.data(),
                                 reinterpret_cast<BITMAPINFO*>(info.data()), DIB_RGB_COLORS);
    if (previousPalette)
        ::SelectPalette(canvas.get(), previousPalette, FALSE);
    // Fewer than all 16 rows, including 0 on failure, gives no picture.
    if (rows != kIconBmpSize)
        return std::string();

    // Copies only the entries the depth needs; for 24 bits the vector stays empty.
    std::vector<RGBQUAD> colours(tableEntries);
    if (tableEntries > 0) {
        std::memcpy(colours.data(), info.data() + sizeof(BITMAPINFOHEADER),
                    tableEntries * sizeof(RGBQUAD));
    }
    return BuildIconBmp(bitsPerPixel, colours, pixels);
}

}  // namespace bridge
