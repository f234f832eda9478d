// Unpacking a report body: gzip through zlib, ZIP through libzip, anything
// else is taken as the XML itself. Both readers stop one byte past the cap,
// so a small archive that inflates to gigabytes costs at most the cap.
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/text.hpp"
#include "internal/services/dmarc/report.hpp"

namespace orvane::dmarc {

namespace {

constexpr unsigned char kGzip1 = 0x1f, kGzip2 = 0x8b;

// Gzip data is recognised only by its two magic bytes, so a body shorter than two bytes never
// counts as gzip.
bool startsGzip(std::string_view s) {
  return s.size() >= 2 && static_cast<unsigned char>(s[0]) == kGzip1 && static_cast<unsigned char>(s[1]) == kGzip2;
}

Error tooLarge(std::string_view what, size_t maxBytes) {
  return Error(fmt::format("{}: decompressed data exceeds {} bytes", what, maxBytes));
}

// zlib's text for a damaged gzip member, in the reader's words.
Error gzipDataError(const z_stream& z) {
  std::string_view msg = z.msg != nullptr ? z.msg : "";
  static constexpr std::array<std::string_view, 5> kHeader = {
      "incorrect header check", "unknown compression method", "unknown header flags set",
      "header crc mismatch", "invalid window size"};
  // All header-level complaints from zlib collapse into one message, so the caller sees "invalid
  // header" whatever field was wrong.
  if (std::find(kHeader.begin(), kHeader.end(), msg) != kHeader.end()) return Error("gzip: invalid header");
  if (msg == "incorrect data check" || msg == "incorrect length check") return Error("gzip: invalid checksum");
  return Error(fmt::format("gzip: corrupt data ({})", msg.empty() ? "unknown error" : msg));
}

// Inflates every gzip member in turn. After a member, bytes that do not
// start another member (padding some senders append) end the data.
Result<std::string> gunzip(std::string_view in, size_t maxBytes) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect and check the gzip wrapper instead of a raw
  // zlib stream.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Fail(Error("gzip: cannot initialise zlib"));
  std::unique_ptr<z_stream, void (*)(z_stream*)> guard(&z, [](z_stream* p) { inflateEnd(p); });

  std::string out;
  size_t have = 0;
  size_t pos = 0;
  for (;;) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + pos));
    z.avail_in = static_cast<uInt>(in.size() - pos);
    for (;;) {
      // The buffer grows by doubling from 64 KiB but never past maxBytes + 1. With a 16 MiB cap it
      // goes 64 KiB, 128 KiB, up to 16 MiB, then 16 MiB + 1. Filling that last size trips the size
      // check above.
      if (have == out.size()) {
        if (out.size() > maxBytes) return Fail(tooLarge("gzip", maxBytes));
        out.resize(std::min(maxBytes + 1, std::max<size_t>(out.size() * 2, 64 * 1024)));
      }
      z.next_out = reinterpret_cast<Bytef*>(out.data() + have);
      z.avail_out = static_cast<uInt>(out.size() - have);
      int rc = inflate(&z, Z_NO_FLUSH);
      have = out.size() - z.avail_out;
      // Holding even one byte past the cap proves the data are too large, so zlib never has to
      // write further.
      if (have > maxBytes) return Fail(tooLarge("gzip", maxBytes));
      if (rc == Z_STREAM_END) break;
      if (rc == Z_OK) continue;
      // If zlib cannot progress and there is no input left, the member is cut short.
      if (rc == Z_BUF_ERROR && z.avail_in == 0) return Fail(Error("gzip: unexpected EOF"));
      if (rc == Z_BUF_ERROR) continue;  // output full: grown above
      if (rc == Z_MEM_ERROR) return Fail(Error("gzip: out of memory"));
      return Fail(gzipDataError(z));
    }
    // Whatever zlib left unread starts right after the member that just ended.
    pos = in.size() - z.avail_in;
    // An empty or one-byte remainder also ends the loop here, since startsGzip needs two bytes.
    if (!startsGzip(in.substr(pos))) break;
    // `have` is not reset, so each member's output is appended after the previous one and the cap
    // applies to their sum.
    if (inflateReset(&z) != Z_OK) return Fail(Error("gzip: cannot reset zlib"));
  }
  out.resize(have);
  return out;
}

// The first entry whose lower-cased name ends in ".xml", at most maxBytes.
Result<std::string> unzip(std::string_view in, size_t maxBytes) {
  zip_error_t err;
  zip_error_init(&err);
  // The final argument 0 tells libzip not to free the buffer, so `in` must outlive the archive,
  // which happens here because the archive is released before the function returns.
  zip_source_t* src = zip_source_buffer_create(in.data(), in.size(), 0, &err);
  if (src == nullptr) {
    Error e(fmt::format("zip: {}", zip_error_strerror(&err)));
    zip_error_fini(&err);
    return Fail(e);
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (za == nullptr) {
    Error e(fmt::format("zip: {}", zip_error_strerror(&err)));
    // When opening fails, the source still belongs to the caller and has to be freed here. On
    // success the archive takes it over.
    zip_source_free(src);
    zip_error_fini(&err);
    return Fail(e);
  }
  zip_error_fini(&err);
  // zip_discard closes the archive without writing anything back.
  std::unique_ptr<zip_t, void (*)(zip_t*)> archive(za, [](zip_t* p) { zip_discard(p); });

  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    if (raw == nullptr) return Fail(Error(fmt::format("zip: {}", zip_strerror(za))));
    std::string name = LowerASCII(raw);
    // The name is lower-cased first, so "Report.XML" matches as well.
    if (name.size() < 4 || !name.ends_with(".xml")) continue;

    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (f == nullptr) return Fail(Error(fmt::format("zip: open {}: {}", raw, zip_strerror(za))));
    std::unique_ptr<zip_file_t, void (*)(zip_file_t*)> file(f, [](zip_file_t* p) { zip_fclose(p); });
    std::string out;
    size_t have = 0;
    for (;;) {
      if (have == out.size()) {
        if (out.size() > maxBytes) return Fail(tooLarge("zip", maxBytes));
        // This uses the same capped doubling as gunzip, so a huge entry is rejected after reading
        // one byte past maxBytes.
        out.resize(std::min(maxBytes + 1, std::max<size_t>(out.size() * 2, 64 * 1024)));
      }
      zip_int64_t got = zip_fread(f, out.data() + have, out.size() - have);
      if (got < 0) return Fail(Error(fmt::format("zip: read {}: {}", raw, zip_file_strerror(f))));
      // A read of zero bytes marks the end of the entry.
      if (got == 0) break;
      have += static_cast<size_t>(got);
      if (have > maxBytes) return Fail(tooLarge("zip", maxBytes));
    }
    out.resize(have);
    // Only the first matching entry is read; any later .xml entries are ignored.
    return out;
  }
  return Fail(Error("zip contains no .xml entry"));
}

}  // namespace

Result<std::string> unwrap(std::string_view body, size_t maxBytes) {
  // Two bytes are needed to tell the formats apart, so a shorter body is rejected before any
  // check.
  if (body.size() < 2) return Fail(Error("empty input"));
  if (startsGzip(body)) return gunzip(body, maxBytes);
  // "PK" is how ZIP local headers begin.
  if (body[0] == 'P' && body[1] == 'K') return unzip(body, maxBytes);
  return std::string(body);
}

}  // namespace orvane::dmarc
