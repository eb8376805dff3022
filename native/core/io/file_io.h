// File-system operations of index persistence: durable writes, directory
// syncs, whole-file reads, SHA-256 digests and zstd payloads.
// Every I/O failure becomes a Persistence error naming the operation and the
// path; codec failures are InvalidFormat.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace orrimund {

// Persistence error for `operation` on `path`, with `reason` (usually the
// system's text for errno).
OrrimundError persistence_error(std::string_view operation, const std::filesystem::path& path,
                                std::string reason);

// Creates or truncates `path` (mode 0666 before the umask), writes `bytes`
// (or the parts one after another) and syncs the file to stable storage
// before closing it.
Status write_file(const std::filesystem::path& path, std::string_view bytes);
Status write_file(const std::filesystem::path& path, std::span<const std::string_view> parts);

// Syncs a directory, so entries created or renamed in it survive a crash.
Status sync_directory(const std::filesystem::path& path);

// The whole file ("read").
Result<std::string> read_file(const std::filesystem::path& path);

// The whole file, read to be hashed ("open for checksum", "read for
// checksum").
Result<std::string> read_file_for_checksum(const std::filesystem::path& path);
// The same into caller-owned parts, one after another, when the file's
// length is exactly theirs; false, with the parts' contents unspecified,
// when it is not (the file's length differs or changed while it was read).
Result<bool> read_file_for_checksum_into(const std::filesystem::path& path,
                                         std::span<const std::span<char>> parts);

// SHA-256 of the file as stored, streamed in 64 KiB blocks, as 64 lowercase
// hexadecimal characters.
Result<std::string> file_sha256(const std::filesystem::path& path);
// SHA-256 of bytes in memory, or of the parts one after another.
std::string sha256_hex(std::string_view bytes);
std::string sha256_hex(std::span<const std::string_view> parts);

// The size of a file ("stat"); nullopt when it does not exist.
Result<uint64_t> file_size(const std::filesystem::path& path);
Result<std::optional<uint64_t>> file_size_if_exists(const std::filesystem::path& path);

// One zstd frame at level 3; `path` names the file in errors. Large inputs
// are compressed by two of zstd's workers; the result is still one frame.
Result<std::string> compress_payload(const std::filesystem::path& path, std::string_view bytes);
// Decompresses any sequence of zstd frames. With a non-zero
// `expected_size`, output beyond it is counted but not kept, so a forged
// frame cannot make this allocate more than the manifest allows.
Result<std::string> decompress_payload(const std::filesystem::path& path, std::string_view bytes,
                                       uint64_t expected_size);

}  // namespace orrimund
