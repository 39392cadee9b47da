// Builds zip archives byte by byte for tests, including ones no archiver would write:
// names that climb out of the target, wrong CRCs, chosen extra fields and attributes.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ziptest {

// One archive member; the constructor sets only name, data and method, and the fields after data
// start as a plain entry and are changed per case.
struct Entry {
    Entry(std::string entryName, std::string entryData, bool deflated = true)
        : name(std::move(entryName)), data(std::move(entryData)), deflate(deflated) {}

    std::string name;  // UTF-8, stored as it is
    std::string data;
    // True stores data with method 8 (deflate), false with method 0 (stored as it is).
    bool deflate = true;
    uint16_t dosTime = 0x6000;  // 12:00:00
    uint16_t dosDate = 0x5A2C;  // 2025-01-12
    // Written only in the local header; the central header always gets an extra length of 0.
    std::string localExtra;
    // Written only in the central header.
    uint32_t externalAttributes = 0;
    // When set, both headers record a CRC that differs from the real CRC-32 of data.
    bool wrongCrc = false;
};

// Little-endian, low byte first: 0x5455 becomes the bytes 0x55 0x54, and any bits above 16 are
// dropped.
inline void Put16(std::string& out, uint32_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}
inline void Put32(std::string& out, uint32_t value) {
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

// The "UT" extra field with write, access and creation times (seconds since 1970).
inline std::string ExtendedTimes(uint32_t write, uint32_t access, uint32_t creation) {
    std::string field;
    Put16(field, 0x5455);
    // 13 is the length of the data: one flag byte plus three 4-byte times; flag 7 marks all three
    // times as present.
    Put16(field, 13);
    field += static_cast<char>(7);
    Put32(field, write);
    Put32(field, access);
    Put32(field, creation);
    return field;
}

inline std::string RawDeflate(const std::string& data) {
    z_stream stream{};
    // Negative window bits make zlib write a raw deflate stream without header or checksum, which
    // is the form zip entries store.
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound is large enough for one Z_FINISH call to complete the stream; the buffer is
    // then cut to total_out.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// For each entry it writes a local header, the name, the local extra and the stored bytes, and
// collects the matching central header in central. It then appends the central directory and the
// end record.
inline std::string Archive(const std::vector<Entry>& entries) {
    std::string out;
    std::string central;
    for (const Entry& entry : entries) {
        const std::string stored = entry.deflate ? RawDeflate(entry.data) : entry.data;
        // The CRC is taken over the uncompressed data, whatever the method.
        uint32_t crc =
            static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()),
                                        static_cast<uInt>(entry.data.size())));
        if (entry.wrongCrc)
            crc ^= 0x5A5A5A5A;
        // The offset of the local header, which the central header stores.
        const uint32_t offset = static_cast<uint32_t>(out.size());
        // The fields from version needed through name length are identical in both headers.
        auto common = [&](std::string& header) {
            Put16(header, 20);  // version needed
            Put16(header, 0);   // flags
            Put16(header, entry.deflate ? 8 : 0);
            Put16(header, entry.dosTime);
            Put16(header, entry.dosDate);
            Put32(header, crc);
            Put32(header, static_cast<uint32_t>(stored.size()));
            Put32(header, static_cast<uint32_t>(entry.data.size()));
            Put16(header, static_cast<uint32_t>(entry.name.size()));
        };
        Put32(out, 0x04034b50);
        common(out);
        Put16(out, static_cast<uint32_t>(entry.localExtra.size()));
        out += entry.name + entry.localExtra + stored;

        Put32(central, 0x02014b50);
        Put16(central, 20);  // made by: FAT attributes
        common(central);
        Put16(central, 0);  // extra
        Put16(central, 0);  // comment
        Put16(central, 0);  // disk
        Put16(central, 0);  // internal attributes
        Put32(central, entry.externalAttributes);
        Put32(central, offset);
        central += entry.name;
    }
    const uint32_t centralOffset = static_cast<uint32_t>(out.size());
    out += central;
    // End of central directory: disk numbers 0, the entry count twice, then the size and offset of
    // the central directory and a comment length of 0.
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, static_cast<uint32_t>(entries.size()));
    Put16(out, static_cast<uint32_t>(entries.size()));
    Put32(out, static_cast<uint32_t>(central.size()));
    Put32(out, centralOffset);
    Put16(out, 0);
    return out;
}

}  // namespace ziptest
