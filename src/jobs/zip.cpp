/*
 * Builds a stored zip by positional writes into one new file. add_file writes a local header with
 * zeroed checksum and sizes at position_, copies the data behind it, then goes back to fill those
 * fields in. position_ and entries_ change only after that succeeds, so a failed call adds no
 * entry. finish turns the recorded entries into the central directory and closes the file, so it
 * must come last.
 */
#include "jobs/zip.h"

#include <zlib.h>

#include <array>
#include <limits>

namespace {

constexpr uint32_t local_header_signature = 0x04034b50;
constexpr uint32_t central_header_signature = 0x02014b50;
constexpr uint32_t end_signature = 0x06054b50;
constexpr uint32_t zip64_end_signature = 0x06064b50;
constexpr uint32_t zip64_locator_signature = 0x07064b50;
constexpr uint16_t dos_date_1980_01_01 = (0 << 9) | (1 << 5) | 1;
// High byte 3 names Unix as the maker, so readers take the upper half of the external attributes
// as a file mode; low byte 45 means format version 4.5.
constexpr uint16_t made_by_unix = (3 << 8) | 45;
constexpr uint32_t unix_regular_rw_r_r = 0100644u << 16;
constexpr uint16_t zip64_extra_tag = 0x0001;

class Bytes {
 public:
  Bytes& u16(uint16_t v) { return put(v, 2); }
  Bytes& u32(uint32_t v) { return put(v, 4); }
  Bytes& u64(uint64_t v) { return put(v, 8); }
  Bytes& text(const std::string& s) {
    data_ += s;
    return *this;
  }
  const std::string& data() const { return data_; }

 private:
  // Lowest byte first, as zip requires, whatever the host's byte order: u16(0x0403) appends 03,
  // then 04.
  Bytes& put(uint64_t v, int count) {
    for (int i = 0; i < count; ++i) data_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }
  std::string data_;
};

}  // namespace

Result<ZipWriter> ZipWriter::create(const fs::path& path, ZipOptions options) {
  auto out = NewFile::create(path, 0600);
  if (!out) return fail(path.string() + ": cannot create (" + out.error() + ")");
  return ZipWriter(std::move(*out), path, options);
}

Status ZipWriter::add_file(const std::string& name, const fs::path& source) {
  auto in = ReadOnlyFile::open_at(source, 0);
  if (!in) return fail(source.string() + ": cannot open (" + in.error() + ")");
  Entry entry{name, 0, 0, position_};
  Bytes header;
  header.u32(local_header_signature).u16(10).u16(0).u16(0).u16(0).u16(dos_date_1980_01_01);
  header.u32(0).u32(0).u32(0);  // crc and sizes, filled in once the data is copied
  header.u16(static_cast<uint16_t>(name.size())).u16(0).text(name);
  VELMOR_TRY(out_.write_at(entry.offset, header.data()));

  std::array<char, 8192> piece;
  uLong crc = crc32(0, nullptr, 0);
  uint64_t copied = 0;
  // The header is 30 bytes plus the name, so "a.png" at offset 0 has its data at 35.
  const uint64_t data_offset = entry.offset + header.data().size();
  for (;;) {
    auto got = in->read(piece.data(), piece.size());
    if (!got) return fail(source.string() + ": read failed");
    if (*got == 0) break;
    if (copied + *got > std::numeric_limits<uint32_t>::max())
      return fail(source.string() + ": too large for the archive");
    crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(*got));
    VELMOR_TRY(out_.write_at(data_offset + copied, std::string_view(piece.data(), *got)));
    copied += *got;
  }
  entry.crc = static_cast<uint32_t>(crc);
  entry.size = static_cast<uint32_t>(copied);

  Bytes sizes;
  sizes.u32(entry.crc).u32(entry.size).u32(entry.size);
  // 14 skips the 4-byte signature and five 2-byte fields. The 12 bytes written cover the checksum
  // and both sizes, which are equal because nothing is compressed.
  VELMOR_TRY(out_.write_at(entry.offset + 14, sizes.data()));
  position_ = data_offset + copied;
  entries_.push_back(std::move(entry));
  return {};
}

Status ZipWriter::finish() {
  constexpr uint32_t max32 = std::numeric_limits<uint32_t>::max();
  const uint64_t directory_offset = position_;
  Bytes directory;
  for (const Entry& entry : entries_) {
    // The value 0xffffffff itself tells readers to look in the extra field, so an offset equal to
    // it must go there too.
    bool offset_in_extra = options_.force_zip64 || entry.offset >= max32;
    directory.u32(central_header_signature).u16(made_by_unix).u16(offset_in_extra ? 45 : 10);
    directory.u16(0).u16(0).u16(0).u16(dos_date_1980_01_01);
    directory.u32(entry.crc).u32(entry.size).u32(entry.size);
    directory.u16(static_cast<uint16_t>(entry.name.size())).u16(offset_in_extra ? 12 : 0).u16(0);
    directory.u16(0).u16(0).u32(unix_regular_rw_r_r);
    directory.u32(offset_in_extra ? max32 : static_cast<uint32_t>(entry.offset)).text(entry.name);
    // Tag, length and the 8-byte offset make up the 12 extra bytes announced above.
    if (offset_in_extra) directory.u16(zip64_extra_tag).u16(8).u64(entry.offset);
  }
  const uint64_t directory_size = directory.data().size();
  const uint64_t count = entries_.size();
  const bool zip64 = options_.force_zip64 || count >= 0xffff || directory_offset >= max32 ||
                     directory_size >= max32;
  Bytes end;
  if (zip64) {
    const uint64_t zip64_end_offset = directory_offset + directory_size;
    // 44 counts the record's bytes after its signature and this length field: 2 + 2 + 4 + 4, then
    // four 8-byte values.
    end.u32(zip64_end_signature).u64(44).u16(made_by_unix).u16(45).u32(0).u32(0);
    end.u64(count).u64(count).u64(directory_size).u64(directory_offset);
    end.u32(zip64_locator_signature).u32(0).u64(zip64_end_offset).u32(1);
  }
  end.u32(end_signature).u16(0).u16(0);
  // The classic end record is written in both cases; under ZIP64 its all-ones fields send readers
  // to the record before it.
  end.u16(zip64 ? 0xffff : static_cast<uint16_t>(count)).u16(zip64 ? 0xffff : static_cast<uint16_t>(count));
  end.u32(zip64 ? max32 : static_cast<uint32_t>(directory_size));
  end.u32(zip64 ? max32 : static_cast<uint32_t>(directory_offset)).u16(0);
  VELMOR_TRY(out_.write_at(directory_offset, directory.data()));
  VELMOR_TRY(out_.write_at(directory_offset + directory_size, end.data()));
  return out_.sync_and_close();
}
