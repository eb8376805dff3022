/*
 * Implements the snapshot-directory protocol on POSIX calls. FileLock owns an flock'd descriptor;
 * identifiers join clock time, process id and a per-process counter; publish_manifest writes a
 * temporary manifest, renames it over manifest.json and syncs the directory. Cleanup helpers
 * swallow errors, and save_step reports each publication step to an optional process-wide
 * observer.
 */
#include "core/io/snapshot_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/io/file_io.h"

namespace orrimund {
namespace {

namespace fs = std::filesystem;

// Atomic, so identifiers made on different threads in the same nanosecond still differ by their
// counter.
std::atomic<uint64_t> snapshot_counter{0};
// Process-wide; nullptr means steps are not reported.
SaveStepObserver save_step_observer = nullptr;

// Retries only when a signal interrupts the call; any other failure is returned with errno intact
// for the caller.
int flock_retrying(int fd, int operation) {
  int result;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

// The open handle, or the open failure.
Result<int> open_lock_file(const fs::path& path, std::string_view open_operation) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return std::unexpected(persistence_error(open_operation, path, std::strerror(errno)));
  return fd;
}

int lock_operation_of(FileLock::Mode mode) {
  return mode == FileLock::Mode::Shared ? LOCK_SH : LOCK_EX;
}

}  // namespace

Result<std::optional<FileLock>> FileLock::try_acquire(const fs::path& path, Mode mode,
                                                      std::string_view open_operation,
                                                      std::string_view lock_operation) {
  ORRIMUND_ASSIGN_OR_RETURN(const int fd, open_lock_file(path, open_operation));
  // LOCK_NB makes a conflicting lock fail with EWOULDBLOCK instead of waiting.
  if (flock_retrying(fd, lock_operation_of(mode) | LOCK_NB) != 0) {
    // errno is saved before close, which may overwrite it.
    const int code = errno;
    ::close(fd);
    // A conflicting holder is not an error: the handle is closed and the caller gets an empty
    // optional.
    if (code == EWOULDBLOCK)
      return std::optional<FileLock>();
    return std::unexpected(persistence_error(lock_operation, path, std::strerror(code)));
  }
  return std::optional<FileLock>(FileLock(fd));
}

Result<FileLock> FileLock::acquire(const fs::path& path, Mode mode, std::string_view open_operation,
                                   std::string_view lock_operation) {
  ORRIMUND_ASSIGN_OR_RETURN(const int fd, open_lock_file(path, open_operation));
  if (flock_retrying(fd, lock_operation_of(mode)) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(persistence_error(lock_operation, path, std::strerror(code)));
  }
  return FileLock(fd);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  // The self-check keeps a self-move from releasing the lock it would then keep.
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  release();
}

void FileLock::release() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    // Reset to -1 so a later release or the destructor does nothing.
    fd_ = -1;
  }
}

Status create_directories(const fs::path& path, std::string_view operation) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error)
    return std::unexpected(persistence_error(operation, path, error.message()));
  return {};
}

Status create_new_directory(const fs::path& path, std::string_view operation) {
  if (::mkdir(path.c_str(), 0777) != 0)
    return std::unexpected(persistence_error(operation, path, std::strerror(errno)));
  return {};
}

std::optional<unsigned __int128> nanoseconds_since_epoch(
    std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  // A negative count is a time before the epoch; the unsigned conversion below would wrap it.
  if (since_epoch.count() < 0)
    return std::nullopt;
  // Seconds and the sub-second remainder are split so the product is formed in 128 bits; for 1.5
  // s, 1 second and 500000000 ns give 1500000000.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return static_cast<unsigned __int128>(seconds.count()) * 1000000000u +
         static_cast<uint64_t>(nanoseconds.count());
}

std::string decimal_u128(unsigned __int128 value) {
  // The largest unsigned 128-bit value has 39 decimal digits, so 40 bytes suffice.
  char digits[40];
  char* end = digits + sizeof(digits);
  char* first = end;
  // The do-while writes at least one digit, so 0 yields "0"; digits fill from the end backwards.
  do {
    *--first = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  return std::string(first, end);
}

Result<std::string> make_snapshot_identifier(std::chrono::system_clock::time_point now) {
  const std::optional<unsigned __int128> nanoseconds = nanoseconds_since_epoch(now);
  if (!nanoseconds) {
    return std::unexpected(persistence_error(
        "create snapshot identifier because the system clock is before Unix epoch",
        fs::path(kSnapshotsDirectoryName), "system clock is earlier than 1970-01-01"));
  }
  // For example, 1500000000 ns, process 4321 and counter 0 give "1500000000-4321-0".
  return decimal_u128(*nanoseconds) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(snapshot_counter.fetch_add(1));
}

fs::path temporary_manifest_path(const fs::path& root, std::string_view snapshot_id) {
  std::string name = "manifest.";
  name += snapshot_id;
  name += ".tmp";
  return root / name;
}

Status publish_manifest(const fs::path& root, std::string_view snapshot_id,
                        std::string_view manifest, std::string_view publish_operation) {
  const fs::path temporary = temporary_manifest_path(root, snapshot_id);
  ORRIMUND_TRY(write_file(temporary, manifest));
  save_step("write temporary manifest");
  const fs::path published = root / kManifestFileName;
  // rename replaces manifest.json atomically, so readers see either the old or the new manifest,
  // never a partial one.
  if (::rename(temporary.c_str(), published.c_str()) != 0) {
    return std::unexpected(persistence_error(publish_operation, published, std::strerror(errno)));
  }
  save_step("publish manifest");
  // Without this sync the rename itself might not survive a crash even though the manifest's bytes
  // were synced.
  ORRIMUND_TRY(sync_directory(root));
  save_step("sync directory");
  return {};
}

void remove_temporary_manifests(const fs::path& root) {
  std::error_code error;
  // The first iteration error, including a missing root, silently ends the scan.
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    // Byte-wise tests on the raw name give the same answer as on its
    // lossily decoded form for this ASCII prefix and suffix.
    const std::string name = it->path().filename().string();
    if (name.size() > 8 && name.starts_with("manifest.") && name.ends_with(".tmp"))
      remove_ignoring_errors(it->path());
  }
}

void remove_ignoring_errors(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

void set_save_step_observer(SaveStepObserver observer) {
  save_step_observer = observer;
}

void save_step(std::string_view step) {
  if (save_step_observer != nullptr)
    save_step_observer(step);
}

}  // namespace orrimund
