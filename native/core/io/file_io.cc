#include "core/io/file_io.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "core/base/memory.h"

namespace orrimund {
namespace {

constexpr size_t kDigestBlock = 64 * 1024;
// Whole-file reads go in large requests; each is hashed while still cached.
constexpr size_t kReadBlock = 4 * 1024 * 1024;
constexpr int kCompressionLevel = 3;
constexpr int kCompressionWorkers = 2;
constexpr size_t kParallelCompressionBytes = size_t{8} << 20;

std::string errno_text(int code) {
  return std::strerror(code);
}

Status persistence_failure(std::string_view operation, const std::filesystem::path& path,
                           int code = errno) {
  return std::unexpected(persistence_error(operation, path, errno_text(code)));
}

// Closes on scope exit; close errors are only interesting after writes, which
// are synced and checked before.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads up to `size` bytes, retrying interrupted and short reads; returns the
// count read (less only at end of file) or -1.
ssize_t read_fully(int fd, char* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, out + done, size - done);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    if (got == 0)
      break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

int sync_descriptor(int fd) {
#ifdef F_FULLFSYNC
  // fsync on macOS does not reach the platters; F_FULLFSYNC does.
  if (::fcntl(fd, F_FULLFSYNC) == 0)
    return 0;
#endif
  return ::fsync(fd);
}

class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
  }
  void update(const char* data, size_t size) { EVP_DigestUpdate(context_.get(), data, size); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text(2 * length, '\0');
    for (unsigned int i = 0; i < length; ++i) {
      text[2 * i] = kHex[digest[i] >> 4];
      text[2 * i + 1] = kHex[digest[i] & 15];
    }
    return text;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> context_;
};

// Makes `out` `size` bytes long, keeping its bytes and leaving any new ones
// uninitialised.
void resize_uninitialized(std::string& out, size_t size) {
  if (out.size() == size)
    return;
  const bool moves = size > out.capacity();
  // Ignores the callback's size argument, which some library versions
  // report wrongly.
  out.resize_and_overwrite(size, [size](char*, size_t) { return size; });
  if (moves)  // a new buffer: a large payload gets huge pages
    advise_huge_pages(out.data(), out.capacity());
}

// Reads the whole file into `out`; `open_operation`/`read_operation` name
// the failures.
Status read_whole(const std::filesystem::path& path, std::string_view open_operation,
                  std::string_view read_operation, std::string& out) {
  FileDescriptor fd(open_retrying(path.c_str(), O_RDONLY));
  if (!fd.valid())
    return persistence_failure(open_operation, path);
  struct stat info;
  if (::fstat(fd.get(), &info) != 0)
    return persistence_failure(read_operation, path);
  // The size is a hint only: the file may change while it is read. The
  // buffer is not zero-filled first: every byte kept is read into it.
  out.clear();
  size_t used = 0;
  size_t capacity = info.st_size > 0 ? static_cast<size_t>(info.st_size) + 1 : kDigestBlock;
  bool failed = false;
  for (;;) {
    resize_uninitialized(out, capacity);
    const size_t want = std::min(capacity - used, kReadBlock);
    const ssize_t got = read_fully(fd.get(), out.data() + used, want);
    if (got < 0) {
      failed = true;
      break;
    }
    used += static_cast<size_t>(got);
    if (static_cast<size_t>(got) < want)
      break;
    if (used == capacity)
      capacity *= 2;
  }
  out.resize(used);
  if (failed)
    return persistence_failure(read_operation, path);
  return {};
}

OrrimundError zstd_failure(std::string_view verb, const std::filesystem::path& path, size_t code) {
  return error::InvalidFormat{std::string("could not zstd-") + std::string(verb) + " '" +
                              path.string() + "': " + ZSTD_getErrorName(code)};
}

}  // namespace

OrrimundError persistence_error(std::string_view operation, const std::filesystem::path& path,
                                std::string reason) {
  return error::Persistence{std::string(operation), path.string(), std::move(reason)};
}

Status write_file(const std::filesystem::path& path, std::string_view bytes) {
  return write_file(path, std::span<const std::string_view>(&bytes, 1));
}

Status write_file(const std::filesystem::path& path, std::span<const std::string_view> parts) {
  FileDescriptor fd(open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (!fd.valid())
    return persistence_failure("open for writing", path);
  for (std::string_view part : parts) {
    size_t done = 0;
    while (done < part.size()) {
      // Bounded requests: some kernels refuse or split single writes of 2 GiB+.
      const size_t chunk = std::min<size_t>(part.size() - done, size_t{1} << 30);
      const ssize_t wrote = ::write(fd.get(), part.data() + done, chunk);
      if (wrote < 0) {
        if (errno == EINTR)
          continue;
        return persistence_failure("write", path);
      }
      done += static_cast<size_t>(wrote);
    }
  }
  if (sync_descriptor(fd.get()) != 0)
    return persistence_failure("sync", path);
  return {};
}

Status sync_directory(const std::filesystem::path& path) {
  FileDescriptor fd(open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY));
  if (!fd.valid() || sync_descriptor(fd.get()) != 0) {
    return persistence_failure("sync directory", path);
  }
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  std::string bytes;
  ORRIMUND_TRY(read_whole(path, "read", "read", bytes));
  return bytes;
}

Result<std::string> read_file_for_checksum(const std::filesystem::path& path) {
  std::string bytes;
  ORRIMUND_TRY(read_whole(path, "open for checksum", "read for checksum", bytes));
  return bytes;
}

Result<bool> read_file_for_checksum_into(const std::filesystem::path& path,
                                         std::span<const std::span<char>> parts) {
  FileDescriptor fd(open_retrying(path.c_str(), O_RDONLY));
  if (!fd.valid())
    return std::unexpected(persistence_error("open for checksum", path, errno_text(errno)));
  struct stat info;
  if (::fstat(fd.get(), &info) != 0)
    return std::unexpected(persistence_error("read for checksum", path, errno_text(errno)));
  uint64_t total = 0;
  for (std::span<char> part : parts)
    total += part.size();
  if (static_cast<uint64_t>(info.st_size) != total)
    return false;
  for (std::span<char> part : parts) {
    for (size_t done = 0; done < part.size();) {
      const size_t want = std::min(part.size() - done, kReadBlock);
      const ssize_t got = read_fully(fd.get(), part.data() + done, want);
      if (got < 0)
        return std::unexpected(persistence_error("read for checksum", path, errno_text(errno)));
      if (static_cast<size_t>(got) < want)
        return false;  // shrank while being read
      done += want;
    }
  }
  char extra;
  const ssize_t more = read_fully(fd.get(), &extra, 1);
  if (more < 0)
    return std::unexpected(persistence_error("read for checksum", path, errno_text(errno)));
  return more == 0;
}

Result<std::string> file_sha256(const std::filesystem::path& path) {
  FileDescriptor fd(open_retrying(path.c_str(), O_RDONLY));
  if (!fd.valid())
    return std::unexpected(persistence_error("open for checksum", path, errno_text(errno)));
  Sha256 digest;
  auto block = std::make_unique_for_overwrite<char[]>(kDigestBlock);
  for (;;) {
    const ssize_t got = read_fully(fd.get(), block.get(), kDigestBlock);
    if (got < 0) {
      return std::unexpected(persistence_error("read for checksum", path, errno_text(errno)));
    }
    digest.update(block.get(), static_cast<size_t>(got));
    if (static_cast<size_t>(got) < kDigestBlock)
      break;
  }
  return digest.hex();
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span<const std::string_view>(&bytes, 1));
}

std::string sha256_hex(std::span<const std::string_view> parts) {
  Sha256 digest;
  for (std::string_view part : parts)
    digest.update(part.data(), part.size());
  return digest.hex();
}

Result<uint64_t> file_size(const std::filesystem::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    return std::unexpected(persistence_error("stat", path, errno_text(errno)));
  }
  return static_cast<uint64_t>(info.st_size);
}

Result<std::optional<uint64_t>> file_size_if_exists(const std::filesystem::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT)
      return std::optional<uint64_t>();
    return std::unexpected(persistence_error("stat", path, errno_text(errno)));
  }
  return std::optional<uint64_t>(static_cast<uint64_t>(info.st_size));
}

Result<std::string> compress_payload(const std::filesystem::path& path, std::string_view bytes) {
  struct Free {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
  };
  std::unique_ptr<ZSTD_CCtx, Free> context(ZSTD_createCCtx());
  if (!context) {
    return std::unexpected(error::InvalidFormat{std::string("could not zstd-compress '") +
                                                path.string() + "': out of memory"});
  }
  size_t status = ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, kCompressionLevel);
  // Workers pay off only on large inputs; a library built without them
  // refuses the parameter, and compression then stays on this thread.
  if (!ZSTD_isError(status) && bytes.size() >= kParallelCompressionBytes) {
    (void)ZSTD_CCtx_setParameter(context.get(), ZSTD_c_nbWorkers, kCompressionWorkers);
  }
  std::string out;
  resize_uninitialized(out, ZSTD_compressBound(bytes.size()));
  if (!ZSTD_isError(status)) {
    status = ZSTD_compress2(context.get(), out.data(), out.size(), bytes.data(), bytes.size());
  }
  if (ZSTD_isError(status))
    return std::unexpected(zstd_failure("compress", path, status));
  out.resize(status);
  return out;
}

Result<std::string> decompress_payload(const std::filesystem::path& path, std::string_view bytes,
                                       uint64_t expected_size) {
  struct Free {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
  };
  std::unique_ptr<ZSTD_DCtx, Free> context(ZSTD_createDCtx());
  if (!context) {
    return std::unexpected(error::InvalidFormat{std::string("could not zstd-decompress '") +
                                                path.string() + "': out of memory"});
  }

  // The manifest's size bounds what is kept but is not trusted for the
  // first allocation: a damaged manifest could name any size. Start from
  // what the compressed bytes could plausibly hold (payloads here compress
  // up to about tenfold) and grow as output arrives, never past the limit.
  const uint64_t limit = expected_size != 0 ? expected_size : UINT64_MAX;
  std::string out;
  resize_uninitialized(
      out, std::min<uint64_t>(limit, std::max<uint64_t>(uint64_t{bytes.size()} * 16, kReadBlock)));
  std::string overflow;  // scratch for output beyond the expected size
  size_t used = 0;
  uint64_t discarded = 0;
  ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
  size_t remaining_in_frame = 0;
  for (;;) {
    const bool keeping = used < limit;
    if (keeping && used == out.size())
      resize_uninitialized(out, std::min<uint64_t>(limit, uint64_t{out.size()} * 2));
    if (!keeping && overflow.empty())
      overflow.resize(1 << 20);
    ZSTD_outBuffer output = keeping ? ZSTD_outBuffer{out.data() + used, out.size() - used, 0}
                                    : ZSTD_outBuffer{overflow.data(), overflow.size(), 0};
    remaining_in_frame = ZSTD_decompressStream(context.get(), &output, &input);
    if (ZSTD_isError(remaining_in_frame)) {
      return std::unexpected(zstd_failure("decompress", path, remaining_in_frame));
    }
    (keeping ? used : discarded) += output.pos;
    // All input consumed, and either the last frame is complete or there was
    // room left over, so the decoder has flushed all it can. (Calling again
    // after a complete frame would ask for the next frame's header.)
    if (input.pos == input.size && (remaining_in_frame == 0 || output.pos < output.size))
      break;
  }
  if (remaining_in_frame != 0) {
    return std::unexpected(error::InvalidFormat{std::string("could not zstd-decompress '") +
                                                path.string() + "': data ends inside a frame"});
  }
  out.resize(used);
  if (expected_size != 0 && (discarded != 0 || used != expected_size)) {
    return std::unexpected(error::InvalidFormat{
        std::string("manifest uncompressed file size ") + std::to_string(expected_size) +
        " does not match '" + path.string() + "' size " + std::to_string(used + discarded)});
  }
  return out;
}

}  // namespace orrimund
