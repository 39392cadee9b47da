// The named mutex whose existence marks a running quillhost: quillhost creates it at start,
// a second quillhost and the uninstaller look for it.
#pragma once

inline constexpr wchar_t kInstanceMutexName[] = L"{velmora-C123B458-5C10-44af-BB41-8EBB51C3017A}";
