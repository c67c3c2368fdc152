// The little-endian records of the ZIP format that both reading and appending need.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace bookdrop::book::zip_format {

inline constexpr std::uint32_t local_header = 0x04034b50;
inline constexpr std::uint32_t central_header = 0x02014b50;
inline constexpr std::uint32_t end_record = 0x06054b50;
inline constexpr std::uint32_t zip64_end_locator = 0x07064b50;
inline constexpr std::size_t local_header_size = 30;
inline constexpr std::size_t central_header_size = 46;
inline constexpr std::size_t end_record_size = 22;
inline constexpr std::size_t zip64_end_locator_size = 20;
inline constexpr std::uint16_t flag_encrypted = 1;
inline constexpr std::uint16_t flag_data_descriptor = 1 << 3;
inline constexpr std::uint16_t flag_utf8 = 1 << 11;
inline constexpr std::uint16_t stored = 0;
inline constexpr std::uint16_t deflated = 8;

inline std::uint16_t u16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
}

inline std::uint32_t u32(std::string_view bytes, std::size_t at) {
    return u16(bytes, at) | static_cast<std::uint32_t>(u16(bytes, at + 2)) << 16;
}

// The CRC-32 that local headers and directory records carry for an entry's uncompressed bytes.
inline std::uint32_t crc_of(std::string_view bytes) {
    return static_cast<std::uint32_t>(crc32(crc32(0, nullptr, 0),
                                            reinterpret_cast<const Bytef*>(bytes.data()),
                                            static_cast<uInt>(bytes.size())));
}

inline void put16(std::string& out, std::uint16_t value) {
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>(value >> 8);
}

inline void put32(std::string& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value & 0xffff));
    put16(out, static_cast<std::uint16_t>(value >> 16));
}

}  // namespace bookdrop::book::zip_format
