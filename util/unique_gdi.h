// Owning wrappers for window-system and GDI handles.
#pragma once

#include <windows.h>

#include "util/unique_handle.h"

namespace util {

struct IconTraits {
    using Type = HICON;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type icon) noexcept { ::DestroyIcon(icon); }
};
struct BitmapTraits {
    using Type = HBITMAP;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type bitmap) noexcept { ::DeleteObject(bitmap); }
};
struct MenuTraits {
    using Type = HMENU;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type menu) noexcept { ::DestroyMenu(menu); }
};
struct WindowTraits {
    using Type = HWND;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type window) noexcept { ::DestroyWindow(window); }
};
struct ScreenDcTraits {  // GetDC(nullptr)
    using Type = HDC;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type dc) noexcept { ::ReleaseDC(nullptr, dc); }
};
struct MemoryDcTraits {  // CreateCompatibleDC
    using Type = HDC;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type dc) noexcept { ::DeleteDC(dc); }
};

using UniqueIcon = UniqueResource<IconTraits>;
using UniqueBitmap = UniqueResource<BitmapTraits>;
using UniqueMenu = UniqueResource<MenuTraits>;
using UniqueWindow = UniqueResource<WindowTraits>;
using UniqueScreenDc = UniqueResource<ScreenDcTraits>;
using UniqueMemoryDc = UniqueResource<MemoryDcTraits>;

}  // namespace util
