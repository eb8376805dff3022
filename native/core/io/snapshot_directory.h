// The protocol shared by every directory that publishes immutable snapshots
// under a manifest: advisory file locks, snapshot identifiers, new snapshot
// folders, publication of a manifest by rename, and removal of the snapshots
// a caller no longer keeps. What goes into a snapshot and what the manifest
// says belong to the caller (index persistence, graph databases).
//
// Operation names are the caller's: each failure is a Persistence error
// naming the operation it was given, the path, and the system's text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"

namespace orrimund {

inline constexpr std::string_view kManifestFileName = "manifest.json";
inline constexpr std::string_view kSnapshotsDirectoryName = ".snapshots";

// An advisory whole-file lock (flock) on an open handle of a lock file. The
// file is created when absent and is never truncated or removed; the lock
// goes with the handle, so it is released on destruction and when the
// process dies.
class FileLock {
 public:
  enum class Mode : uint8_t { Shared, Exclusive };

  // Opens `path` (read and write, created with mode 0666 before the umask)
  // and takes the lock without waiting. nullopt when another handle holds a
  // conflicting lock. Fails with `open_operation` when the file cannot be
  // opened and with `lock_operation` when locking fails otherwise.
  static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& path, Mode mode,
                                                     std::string_view open_operation,
                                                     std::string_view lock_operation);
  // The same, waiting for conflicting holders to let go.
  static Result<FileLock> acquire(const std::filesystem::path& path, Mode mode,
                                  std::string_view open_operation, std::string_view lock_operation);

  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  // Unlocks and closes the handle, if any.
  void release();

  int fd_;
};

// Creates `path` and its missing parents (mode 0777 before the umask);
// an existing directory is fine.
Status create_directories(const std::filesystem::path& path, std::string_view operation);

// Creates one new directory (mode 0777 before the umask); fails when it
// already exists.
Status create_new_directory(const std::filesystem::path& path, std::string_view operation);

// Nanoseconds since the Unix epoch as a 128-bit count; nullopt for a clock
// before 1970.
std::optional<unsigned __int128> nanoseconds_since_epoch(std::chrono::system_clock::time_point now);
// Decimal digits without padding.
std::string decimal_u128(unsigned __int128 value);

// "<nanoseconds since the epoch>-<process id>-<counter>", the counter
// counting identifiers made by this process from 0. Fails when `now` lies
// before 1970.
Result<std::string> make_snapshot_identifier(std::chrono::system_clock::time_point now);

// root/manifest.<snapshot_id>.tmp, where a manifest waits to be published.
std::filesystem::path temporary_manifest_path(const std::filesystem::path& root,
                                              std::string_view snapshot_id);

// Writes `manifest` durably to its temporary path, renames it
// onto root/manifest.json (failure: `publish_operation`, naming
// manifest.json) and syncs `root`. The rename is the moment of publication:
// a crash before it leaves the previous manifest in force.
Status publish_manifest(const std::filesystem::path& root, std::string_view snapshot_id,
                        std::string_view manifest, std::string_view publish_operation);

// Removes, recursively and ignoring every error, each entry of `snapshots`
// for which keep(entry path) is false. Entries are visited in the order the
// directory lists them.
template <typename KeepPredicate>
void remove_snapshots_except(const std::filesystem::path& snapshots, KeepPredicate keep);

// Removes, ignoring errors, every entry of `root` named "manifest.*.tmp"
// (longer than 8 bytes): manifests of saves that never published them.
void remove_temporary_manifests(const std::filesystem::path& root);

// Removes a file or directory tree, ignoring errors.
void remove_ignoring_errors(const std::filesystem::path& path);

// Test seam: when set, saves call the observer after each step with the
// step's name, so crash tests can stop a save between any two steps. Not
// synchronised: set it before saving, from the thread that saves.
using SaveStepObserver = void (*)(std::string_view step);
void set_save_step_observer(SaveStepObserver observer);
// Reports a finished step to the observer, if any.
void save_step(std::string_view step);

template <typename KeepPredicate>
void remove_snapshots_except(const std::filesystem::path& snapshots, KeepPredicate keep) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(snapshots, error), end; !error && it != end;
       it.increment(error)) {
    if (!keep(it->path()))
      remove_ignoring_errors(it->path());
  }
}

}  // namespace orrimund
