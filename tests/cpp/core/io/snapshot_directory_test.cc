/*
 * Tests the snapshot directory helpers, each in its own TempDir. FileLock conflicts are checked
 * from forked child processes, since a process cannot probe its own lock from a new descriptor
 * alone. Further tests cover snapshot identifiers built from a time point and the process id,
 * decimal printing of 128-bit counts, and manifest publishing that replaces manifest.json and
 * leaves no temporary file. Removal of snapshot directories and of leftover temporary manifests is
 * also checked.
 */
#include "core/io/snapshot_directory.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "core/temp_dir.h"

namespace orrimund {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Collects bare file names rather than paths, so expected sets need not mention the temporary
// directory.
std::set<std::string> entries(const fs::path& directory) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory))
    names.insert(entry.path().filename().string());
  return names;
}

std::optional<FileLock> try_lock(const fs::path& path, FileLock::Mode mode) {
  // .value() requires that opening and locking raised no error. An empty optional means the lock
  // was refused.
  return FileLock::try_acquire(path, mode, "open lock", "take lock").value();
}

// Whether a forked child can take the lock: flock conflicts between open
// file descriptions, and a child's own open is a new one.
bool other_process_can_lock(const fs::path& path, FileLock::Mode mode) {
  // The child ends with _exit, so none of the test framework's exit handlers run in it. Whatever
  // lock it took goes away with the process.
  const pid_t child = ::fork();
  if (child == 0)
    ::_exit(try_lock(path, mode).has_value() ? 0 : 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child that did not exit normally, for instance one killed by a signal, counts as unable to
  // lock.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(SnapshotDirectoryTest, LocksConflictAsTheirModesSay) {
  TempDir dir;
  fs::create_directories(dir.path());
  const fs::path path = dir.path() / ".lock";
  {
    const std::optional<FileLock> shared = try_lock(path, FileLock::Mode::Shared);
    ASSERT_TRUE(shared.has_value());
    EXPECT_TRUE(other_process_can_lock(path, FileLock::Mode::Shared));
    EXPECT_FALSE(other_process_can_lock(path, FileLock::Mode::Exclusive));
    // Within the process too: a second handle is refused, never waits.
    EXPECT_FALSE(try_lock(path, FileLock::Mode::Exclusive).has_value());
  }
  {
    std::optional<FileLock> exclusive = try_lock(path, FileLock::Mode::Exclusive);
    ASSERT_TRUE(exclusive.has_value());
    EXPECT_FALSE(other_process_can_lock(path, FileLock::Mode::Shared));
    // The lock moves into `moved`, and resetting the emptied optional must not unlock, which the
    // refused child below confirms.
    FileLock moved = std::move(*exclusive);
    exclusive.reset();  // the moved-from handle releases nothing
    EXPECT_FALSE(other_process_can_lock(path, FileLock::Mode::Shared));
  }
  // Both handles are gone once the scopes end, so nothing holds the lock any more.
  EXPECT_TRUE(other_process_can_lock(path, FileLock::Mode::Exclusive));
  EXPECT_TRUE(fs::exists(path));  // never removed
}

TEST(SnapshotDirectoryTest, LockFailuresNameTheirOperation) {
  TempDir dir;
  // The parent "absent" does not exist, so opening fails before any locking. The error carries the
  // first operation string, "open lock".
  const fs::path missing_parent = dir.path() / "absent" / ".lock";
  const auto result =
      FileLock::acquire(missing_parent, FileLock::Mode::Shared, "open lock", "take lock");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Persistence);
  EXPECT_TRUE(result.error().display().starts_with("persistence open lock failed for '" +
                                                   missing_parent.string() + "': "));
}

TEST(SnapshotDirectoryTest, SnapshotIdentifiers) {
  const auto now = std::chrono::system_clock::now();
  const std::string a = make_snapshot_identifier(now).value();
  const std::string b = make_snapshot_identifier(now).value();
  // Two identifiers from the same time point differ, so an identifier depends on more than the
  // time.
  EXPECT_NE(a, b);
  std::string pid_part = "-";  // appended: GCC 12 warns falsely on "-" + std::string
  pid_part += std::to_string(::getpid());
  pid_part += '-';
  EXPECT_NE(a.find(pid_part), std::string::npos);
  // Identifiers consist only of digits and dashes.
  EXPECT_EQ(a.find_first_not_of("0123456789-"), std::string::npos);

  // One second before the Unix epoch, which has no nanosecond count since it.
  const auto before_1970 = std::chrono::system_clock::time_point(std::chrono::seconds(-1));
  EXPECT_FALSE(nanoseconds_since_epoch(before_1970).has_value());
  EXPECT_EQ(make_snapshot_identifier(before_1970).error().display(),
            "persistence create snapshot identifier because the system clock is before Unix "
            "epoch failed for '.snapshots': system clock is earlier than 1970-01-01. Check that "
            "the index path exists and is readable when loading, or that its parent directory "
            "is writable when saving");
}

TEST(SnapshotDirectoryTest, DecimalDigitsOfLargeCounts) {
  EXPECT_EQ(decimal_u128(0), "0");
  EXPECT_EQ(decimal_u128(1234567890123456789u), "1234567890123456789");
  // All 128 bits set, the largest value, which needs 39 digits.
  const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  EXPECT_EQ(decimal_u128(max), "340282366920938463463374607431768211455");
}

TEST(SnapshotDirectoryTest, PublishingReplacesTheManifestAndLeavesNoTemporary) {
  TempDir dir;
  fs::create_directories(dir.path());
  // The arguments are directory, identifier, content and an operation name; the name appears in
  // errors as "persistence publish failed".
  ASSERT_TRUE(publish_manifest(dir.path(), "1-2-3", "first", "publish").has_value());
  ASSERT_TRUE(publish_manifest(dir.path(), "4-5-6", "second", "publish").has_value());
  EXPECT_EQ(slurp(dir.path() / "manifest.json"), "second");
  // The second publish replaced the content, and the only entry left is manifest.json, so no
  // temporary file remains.
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"manifest.json"});

  // A rename that cannot happen leaves the published manifest as it was.
  fs::create_directories(dir.path() / "blocked" / "manifest.json" / "inside");
  const auto failed = publish_manifest(dir.path() / "blocked", "7-8-9", "third", "publish");
  ASSERT_FALSE(failed.has_value());
  // The error names the target manifest path.
  EXPECT_TRUE(failed.error().display().starts_with(
      "persistence publish failed for '" + (dir.path() / "blocked" / "manifest.json").string()));
}

TEST(SnapshotDirectoryTest, CleanUpKeepsWhatThePredicateKeeps) {
  TempDir dir;
  const fs::path snapshots = dir.path() / ".snapshots";
  for (const char* name : {"old", "leased", "new"})
    fs::create_directories(snapshots / name / "nested");
  // A plain file the predicate does not keep is removed like the directories.
  std::ofstream(snapshots / "stray-file") << "x";
  // The predicate sees each entry's path. Entries it rejects are removed together with their
  // nested contents.
  remove_snapshots_except(snapshots, [](const fs::path& entry) {
    return entry.filename() == "new" || entry.filename() == "leased";
  });
  EXPECT_EQ(entries(snapshots), (std::set<std::string>{"leased", "new"}));
  // A directory that does not exist is no error.
  remove_snapshots_except(dir.path() / "absent", [](const fs::path&) { return false; });
}

TEST(SnapshotDirectoryTest, TemporaryManifestsAreRecognisedByName) {
  TempDir dir;
  fs::create_directories(dir.path());
  // Of these seven names, four begin with "manifest." and end with ".tmp", whatever lies between,
  // and only those four are removed.
  for (const char* name : {"manifest.1-2-3.tmp", "manifest.x.tmp", "manifest..tmp", "manifest.json",
                           "manifest.tmp", "other.1.tmp", "manifest.1.tmp.keep"})
    std::ofstream(dir.path() / name) << "x";
  remove_temporary_manifests(dir.path());
  // "manifest.tmp" matches too: prefix and suffix may share the dot.
  EXPECT_EQ(entries(dir.path()),
            (std::set<std::string>{"manifest.json", "other.1.tmp", "manifest.1.tmp.keep"}));
}

}  // namespace
}  // namespace orrimund
