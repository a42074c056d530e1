#include "standins/common/GzipCompression.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace tavrin::standins {

std::string gzipCompress(std::string_view bytes) {
    z_stream stream{};
    // 15 window bits plus 16 asks zlib for the gzip wrapper.
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    const auto produced = stream.total_out;
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw std::runtime_error("deflate failed");
    out.resize(produced);
    return out;
}

std::string gzipOfRepeatedByte(std::size_t decodedBytes, char fill) {
    // Compressing the whole gibibyte took seconds, long enough to time out a client under load.
    // A full flush starts the compressor afresh, so after the first one every further chunk of
    // fill compresses to the same bytes: those are copied, and the trailer is worked out.
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    const std::string chunk(1024 * 1024, fill);
    auto compress = [&](std::size_t take, int flush) {
        std::string out;
        char buffer[16 * 1024];
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
        stream.avail_in = static_cast<uInt>(take);
        int status = Z_OK;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            status = deflate(&stream, flush);
            out.append(buffer, sizeof buffer - stream.avail_out);
        } while (stream.avail_out == 0 || (flush == Z_FINISH && status == Z_OK));
        if (flush == Z_FINISH && status != Z_STREAM_END) throw std::runtime_error("deflate failed");
        return out;
    };
    // The gzip header: deflate, no name or time, unknown system.
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10);
    auto crcOfFill = [&](std::size_t bytes) {
        return crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(chunk.data()),
                     static_cast<uInt>(bytes));
    };
    const uLong chunkCRC = crcOfFill(chunk.size());
    uLong crc = crc32(0, nullptr, 0);
    std::size_t left = decodedBytes;
    std::string repeated;
    for (bool first = true; left > chunk.size(); first = false) {
        if (first) {
            out += compress(chunk.size(), Z_FULL_FLUSH);
        } else {
            if (repeated.empty()) repeated = compress(chunk.size(), Z_FULL_FLUSH);
            out += repeated;
        }
        crc = crc32_combine(crc, chunkCRC, static_cast<z_off_t>(chunk.size()));
        left -= chunk.size();
    }
    out += compress(left, Z_FINISH);
    deflateEnd(&stream);
    crc = crc32_combine(crc, crcOfFill(left), static_cast<z_off_t>(left));
    const auto size = static_cast<std::uint32_t>(decodedBytes);  // the trailer keeps it mod 2^32
    for (const std::uint32_t word : {static_cast<std::uint32_t>(crc), size})
        for (int i = 0; i < 4; ++i) out += static_cast<char>((word >> (8 * i)) & 0xff);
    return out;
}

}  // namespace tavrin::standins
