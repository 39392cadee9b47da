// Owning wrappers for window-system and GDI handles.
#pragma once

#include <windows.h>

#include "util/unique_handle.h"

namespace util {

// ReleaseDC takes the owning window as well as the DC. This one-argument form passes a null
// window, which suits a DC from GetDC(nullptr), and matches the single-argument close call that
// HandleTraits makes.
inline void ReleaseScreenDc(HDC dc) noexcept { ::ReleaseDC(nullptr, dc); }

using UniqueIcon = UniqueResource<HandleTraits<HICON, ::DestroyIcon>>;
using UniqueBitmap = UniqueResource<HandleTraits<HBITMAP, ::DeleteObject>>;
using UniqueMenu = UniqueResource<HandleTraits<HMENU, ::DestroyMenu>>;
using UniqueWindow = UniqueResource<HandleTraits<HWND, ::DestroyWindow>>;
using UniqueScreenDc = UniqueResource<HandleTraits<HDC, ReleaseScreenDc>>;  // GetDC(nullptr)
using UniqueMemoryDc = UniqueResource<HandleTraits<HDC, ::DeleteDC>>;      // CreateCompatibleDC

}  // namespace util
