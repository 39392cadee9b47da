#!/usr/bin/env bash
# Lets the Wine prefix $WINEPREFIX draw Chinese text. Wine finds Debian's WenQuanYi Micro Hei
# (fonts-wqy-microhei, which scripts/setup.sh installs) through fontconfig, but its own
# user-interface font has no Chinese glyphs and links to no font that has them: this links
# the font behind Tahoma, the font of menus and dialogs, so menu texts are not boxes.
# Takes effect in programs started afterwards.
set -eu
wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' \
  /v Tahoma /t REG_MULTI_SZ /d 'wqy-microhei.ttc,WenQuanYi Micro Hei' /f </dev/null >/dev/null 2>&1
