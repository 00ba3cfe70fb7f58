/*
 * Looks up embedded files by path and unpacks them on demand. Lookups go through a sorted map to
 * Brotli bytes, which are decompressed anew on each request, so no unpacked copy is kept here. The
 * table holds views, so the bytes and strings behind them must outlive it.
 */
#include <brotli/decode.h>

#include <cstdint>
#include <memory>

#include "platform/context.h"

namespace platform {

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> data) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) fatal("out of memory creating a Brotli decoder");

    std::vector<std::uint8_t> out;
    const std::uint8_t* next_in = data.data();
    std::size_t available_in = data.size();
    // The decoder advances next_in and available_in itself, so each round resumes where the last
    // stopped with an empty chunk; 40000 bytes of output need at least three rounds.
    for (;;) {
        std::uint8_t chunk[16384];
        std::uint8_t* next_out = chunk;
        std::size_t available_out = sizeof chunk;
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        out.insert(out.end(), chunk, next_out);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Bytes after the end of the stream mean the data is not one Brotli stream.
                if (available_in != 0) return std::nullopt;
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                continue;
            // All input was supplied up front, so a request for more means the stream is cut
            // short. Empty data ends here too.
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
            case BROTLI_DECODER_RESULT_ERROR:
                return std::nullopt;
        }
        return std::nullopt;
    }
}

AssetTable::AssetTable(std::map<std::string_view, std::span<const std::uint8_t>> files,
                       std::vector<std::string_view> global_script_hashes,
                       std::map<std::string_view, std::vector<std::string_view>> page_script_hashes)
    : files_(std::move(files)),
      global_script_hashes_(std::move(global_script_hashes)),
      page_script_hashes_(std::move(page_script_hashes)) {}

// An unknown path and undecodable data both give nullopt, so callers can't tell them apart.
std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view path) const {
    const auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    return brotli_decompress(it->second);
}

// The spans are still compressed, and the order is by path.
std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> AssetTable::entries() const {
    return {files_.begin(), files_.end()};
}

// Global hashes come first, then the page's own; a page without an entry gets just the global
// ones, and duplicates are kept.
std::vector<std::string_view> AssetTable::csp_hashes(std::string_view page_path) const {
    std::vector<std::string_view> hashes = global_script_hashes_;
    if (const auto it = page_script_hashes_.find(page_path); it != page_script_hashes_.end())
        hashes.insert(hashes.end(), it->second.begin(), it->second.end());
    return hashes;
}

}  // namespace platform
