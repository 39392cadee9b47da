#!/usr/bin/env python3
"""Writes the tray's images: the notification-area icon (16x16 and 32x32) and the 16x16
menu bitmaps, as tray.ico and menu_<id>.bmp in the folder given as the first argument."""
import os
import struct
import sys

MENU_BITMAP_IDS = list(range(212, 220)) + [221, 222, 223]


def shield_pixels(size):
    """BGRA rows, top row first: a green disc with a white ring and a light centre."""
    rows = []
    centre = (size - 1) / 2.0
    for y in range(size):
        row = []
        for x in range(size):
            d = ((x - centre) ** 2 + (y - centre) ** 2) ** 0.5 / (size / 2.0)
            if d > 1.0:
                row.append((0, 0, 0, 0))
            elif d > 0.82:
                row.append((255, 255, 255, 255))
            elif d < 0.3:
                row.append((200, 255, 210, 255))
            else:
                row.append((60, 170, 40, 255))
        rows.append(row)
    return rows


def icon_image(size):
    rows = shield_pixels(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = b"".join(bytes(p) for row in reversed(rows) for p in row)
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x, p in enumerate(row):
            if p[3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + colour + bytes(mask)


def write_icon(path):
    images = [(16, icon_image(16)), (32, icon_image(32))]
    offset = 6 + 16 * len(images)
    data = struct.pack("<HHH", 0, 1, len(images))
    for size, image in images:
        data += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    data += b"".join(image for _, image in images)
    with open(path, "wb") as f:
        f.write(data)


def write_menu_bitmap(path, index):
    """A 16x16, 24-bit bitmap: a rounded tile in a colour of its own with a light bar."""
    hue = [(200, 90, 40), (40, 150, 220), (60, 180, 60), (30, 120, 230), (170, 60, 170),
           (40, 170, 170), (80, 80, 200), (200, 160, 40), (120, 120, 120), (60, 60, 180),
           (150, 100, 50)][index % 11]
    stride = 16 * 3
    pixels = bytearray()
    for y in range(15, -1, -1):
        for x in range(16):
            corner = (x in (0, 15)) and (y in (0, 15))
            if corner:
                pixels += bytes((255, 255, 255))
            elif 6 <= y <= 9 and 3 <= x <= 12:
                pixels += bytes((240, 240, 240))
            else:
                pixels += bytes(hue)
    info = struct.pack("<IiiHHIIiiII", 40, 16, 16, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    file_header = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(pixels), 0, 0, 14 + 40)
    assert stride % 4 == 0
    with open(path, "wb") as f:
        f.write(file_header + info + pixels)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    write_icon(os.path.join(out, "tray.ico"))
    for index, resource_id in enumerate(MENU_BITMAP_IDS):
        write_menu_bitmap(os.path.join(out, "menu_%d.bmp" % resource_id), index)


if __name__ == "__main__":
    main()
