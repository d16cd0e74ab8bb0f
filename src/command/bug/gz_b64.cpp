/*
 * Compresses a byte string in memory and returns the gzip data as base64 text. An outer loop feeds
 * the input to one zlib stream, and an inner loop drains the output until zlib has no more to hand
 * over. The stream's next_out pointer is the sole record of how much is written, so the buffer and
 * that pointer must move together.
 */
#include "command/bug/gz_b64.hpp"

#include "error/error.hpp"
#include "logging/target.hpp"
#include "util/encoding.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <limits>
#include <vector>

namespace vz::command::bug {
namespace {

constexpr log::Target kLog{"veltrane_zivi::command::bug"};
// 15 window bits, plus 16 for a gzip wrapper instead of zlib's.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kDefaultMemLevel = 8;

Error zlib_error(const char* step, int code, const z_stream& stream) {
    return Error(fmt::format("gzip compression failed ({}): {}", step,
                             stream.msg != nullptr ? stream.msg : zError(code)));
}

}  // namespace

std::string gz_b64(std::string_view bytes) {
    auto span = kLog.info_span("gzip_b64").enter();
    z_stream stream{};
    int code = deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kDefaultMemLevel,
                            Z_DEFAULT_STRATEGY);
    if (code != Z_OK) throw zlib_error("init", code, stream);

    std::vector<std::uint8_t> out(deflateBound(&stream, static_cast<uLong>(bytes.size())));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.next_out = out.data();
    // One pass for inputs that fit zlib's counters, in pieces otherwise.
    std::size_t remaining_in = bytes.size();
    do {
        // A 5368709120-byte input goes in as 4294967295 bytes with Z_NO_FLUSH, then 1073741825
        // with Z_FINISH. Empty input still makes one Z_FINISH pass, which writes a complete, empty
        // gzip member.
        const auto chunk = std::min<std::size_t>(remaining_in, std::numeric_limits<uInt>::max());
        stream.avail_in = static_cast<uInt>(chunk);
        remaining_in -= chunk;
        const int flush = remaining_in == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            // Resizing may move the buffer, so next_out is set again from the old length; a full
            // 100-byte buffer grows to 264.
            if (stream.next_out == out.data() + out.size()) {
                const auto written = out.size();
                out.resize(out.size() * 2 + 64);
                stream.next_out = out.data() + written;
            }
            const auto room = static_cast<std::size_t>(out.data() + out.size() - stream.next_out);
            stream.avail_out = static_cast<uInt>(std::min<std::size_t>(room, std::numeric_limits<uInt>::max()));
            code = deflate(&stream, flush);
            // Z_BUF_ERROR is not fatal here: it only means that an extra draining call had nothing
            // to do.
            if (code == Z_STREAM_ERROR) {
                deflateEnd(&stream);
                throw zlib_error("deflate", code, stream);
            }
        } while (stream.avail_out == 0 || (flush == Z_FINISH && code != Z_STREAM_END));
    } while (remaining_in != 0);
    out.resize(static_cast<std::size_t>(stream.next_out - out.data()));
    deflateEnd(&stream);
    return base64_encode(ByteView(out));
}

}  // namespace vz::command::bug
