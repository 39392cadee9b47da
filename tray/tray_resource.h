// Resource ids of the tray: icon, menu, menu bitmaps and texts.
#pragma once

#define IDS_PROGRAM_NAME 100
#define IDS_LOCALIZED_NAME 101
#define IDI_TRAY 103
#define IDM_TRAY_EXIT 105
#define IDR_TRAY_MENU 106

// Bitmaps that menu items of the settings file may name.
#define IDB_MENU_212 212
#define IDB_MENU_213 213
#define IDB_MENU_214 214
#define IDB_MENU_215 215
#define IDB_MENU_216 216
#define IDB_MENU_217 217
#define IDB_MENU_218 218
#define IDB_MENU_219 219
#define IDB_MENU_221 221
#define IDB_MENU_222 222
#define IDB_MENU_223 223

// Item labels; the first receives the browser-companion state through %s.
#define IDS_WEB_PROTECTION_STATE 224
#define IDS_HEALTH_INDEX 225
#define IDS_ONLINE_SCAN 226
#define IDS_MALWARE_CLEANUP 227
#define IDS_BROWSER_REPAIR 228
#define IDS_STARTUP_ITEMS 229
#define IDS_VULNERABILITY_REPAIR 230
#define IDS_ONE_CLICK_REPAIR 231
#define IDS_WEB_PROTECTION 232
#define IDS_USB_IMMUNITY 233
#define IDS_SETTINGS 234
