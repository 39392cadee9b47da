// The picture that /GetIcon answers with: a file's small icon drawn on white into a
// 16 x 16 bitmap of the screen's depth and written as a BMP file.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace bridge {

constexpr int kIconBmpSize = 16;

// Bits per pixel of the BMP for a screen with the given planes times bits per pixel.
int BmpBitsPerPixel(int screenBits);

// A complete BMP file of kIconBmpSize square: file and info headers, the colour
// table (2, 16 or 256 entries for 1, 4 or 8 bits, none for 24) and the pixel rows,
// bottom row first. Empty when the table or the pixel data do not fit the depth.
std::string BuildIconBmp(int bitsPerPixel, const std::vector<RGBQUAD>& colours,
                         std::string_view pixels);

// The shell32.dll icon index used when a file yields no icon of its own: 0 for an
// empty name, 2 for a name ending in ".exe" (any case), 72 otherwise.
int FallbackIconIndex(std::wstring_view fileName);

// The BMP of fileName's first small icon, or of the shell32.dll fallback (index 0
// when that one is missing too). Names that begin with a slash or backslash (network
// shares, device paths) are never opened and get the fallback. Empty on failure.
std::string RenderFileIconBmp(std::wstring_view fileName);

}  // namespace bridge
