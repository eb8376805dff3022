/*
 * Tests how an index is saved to and loaded from a directory: the round trip, the manifest and
 * snapshot layout, cleanup of leftovers, loading and migrating older manifest formats, the error
 * text for each kind of damaged file, random damage, the save lock, and saves killed part way
 * through. Small helpers read and write whole files as raw bytes, find the current snapshot
 * directory through the root manifest, list directory entries in sorted order, and turn a load
 * into its error text. Most damage tests change one file, check the load error, then write the
 * original bytes back so the next case starts from a loadable index. The crash tests fork a child
 * whose save step observer raises SIGKILL at a chosen step count, then check that the directory
 * loads as exactly the old or the new index.
 */
#include "core/index/index_persistence.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <thread>

#include "core/index/chunk_payload.h"
#include "core/index/exact_vector_index.h"
#include "core/index/index_files.h"
#include "core/index/index_manifest.h"
#include "core/index/record_payload.h"
#include "core/index_fixture.h"
#include "core/io/file_io.h"
#include "core/io/snapshot_directory.h"
#include "core/keyword/bm25_payload.h"
#include "core/temp_dir.h"

namespace orrimund {
namespace {

namespace fs = std::filesystem;
using test_support::sample_index;
using test_support::search_fingerprint;
using test_support::TempDir;

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the file's contents with exactly these bytes, dropping any longer old content; the
// unnamed stream flushes and closes at the end of the statement.
void spit(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
}

// Everything a saved index holds, so equal states mean equal indexes.
std::string state_fingerprint(const ExactVectorIndex& index) {
  // The parts are joined with '|' in a fixed order; each .value() assumes that encoding succeeds
  // for the index under test.
  return std::to_string(index.corpus().generation()) + "|" +
         encode_chunks(index.corpus().chunks()).value() + "|" +
         index.retrieval().store().to_payload_bytes() + "|" +
         encode_record_state(index.corpus()).value() + "|" +
         to_payload_bytes(to_persisted(*index.retrieval().bm25())).value() + "|" +
         search_fingerprint(index);
}

fs::path snapshot_dir(const fs::path& root) {
  // The snapshot directory is not fixed: it is read from the manifest and resolved against the
  // root, so it changes with every save.
  const std::string text = slurp(root / "manifest.json");
  return manifest_from_json(text, "m").value().data_directory(root).value();
}

std::vector<std::string> entries(const fs::path& directory) {
  // Hidden entries such as ".save.lock" and ".snapshots" are included.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  // Sorted so that comparisons with expected lists do not depend on directory iteration order.
  std::sort(names.begin(), names.end());
  return names;
}

std::string load_error(const fs::path& root) {
  auto loaded = load_index(root);
  // An empty string means the load succeeded, so tests can compare the result with "" directly.
  return loaded ? "" : loaded.error().display();
}

TEST(IndexPersistenceTest, RoundTripKeepsEveryAnswer) {
  // Each encoding gets its own fresh directory, so no earlier snapshot affects the sizes reported.
  for (VectorEncoding encoding : {VectorEncoding::F32, VectorEncoding::F16, VectorEncoding::BF16,
                                  VectorEncoding::I8ScalarQuantized}) {
    TempDir dir;
    const ExactVectorIndex index = sample_index(encoding);
    const IndexFileSizeReport report = save_index(index, dir.path()).value();
    // The size report returned by the save must equal the sizes read back from the written files.
    EXPECT_EQ(report, persisted_file_sizes(dir.path()).value());
    // The default save includes the BM25 payload, so its size is nonzero.
    EXPECT_GT(report.bm25_bytes, 0u);
    const ExactVectorIndex loaded = load_index(dir.path()).value();
    EXPECT_EQ(state_fingerprint(loaded), state_fingerprint(index));
    EXPECT_EQ(loaded.corpus().next_chunk_id(), index.corpus().next_chunk_id());
    EXPECT_EQ(loaded.corpus().record_versions(), index.corpus().record_versions());
    EXPECT_EQ(loaded.retrieval().mode(), RetrievalMode::Hybrid);
  }
}

TEST(IndexPersistenceTest, ManifestDescribesTheSnapshot) {
  TempDir dir;
  const ExactVectorIndex index = sample_index();
  save_index(index, dir.path()).value();
  const PersistedManifest manifest =
      manifest_from_json(slurp(dir.path() / "manifest.json"), "m").value();
  // Saves write format version 4, with a snapshot id and checksums; later tests rewrite manifests
  // to versions 1 and 2 to reach the older load paths.
  EXPECT_EQ(manifest.format_version, 4u);
  EXPECT_EQ(manifest.vector_count, index.total_chunk_count());
  EXPECT_EQ(manifest.active_chunk_count, index.active_chunk_count());
  EXPECT_EQ(manifest.generation, index.corpus().generation());
  EXPECT_EQ(manifest.normalization, "unit_l2");
  EXPECT_TRUE(manifest.has_records);
  EXPECT_EQ(manifest.chunk_compression, FileCompression::Zstd);
  const fs::path data = snapshot_dir(dir.path());
  EXPECT_EQ(manifest.checksums->chunks, file_sha256(data / "chunks.bin").value());
  // The snapshot directory holds exactly these five payload files; the manifest stays in the root.
  EXPECT_EQ(entries(data), (std::vector<std::string>{"bm25.bin", "chunks.bin", "records.bin",
                                                     "tombstones.bin", "vectors.vec"}));
  // The snapshot id is three groups of decimal digits joined by dashes.
  EXPECT_TRUE(std::regex_match(*manifest.snapshot_id, std::regex("[0-9]+-[0-9]+-[0-9]+")));
}

TEST(IndexPersistenceTest, SavesReplaceSnapshotsAndCleanUpLeftovers) {
  TempDir dir;
  const ExactVectorIndex index = sample_index();
  save_index(index, dir.path()).value();
  const fs::path first = snapshot_dir(dir.path());
  // Leaves a stray temporary manifest and an unrelated snapshot directory for the next save to
  // clear.
  spit(dir.path() / "manifest.123.tmp", "partial");
  fs::create_directories(dir.path() / ".snapshots" / "old");
  const std::vector<std::string> before = entries(dir.path());
  load_index(dir.path()).value();
  // Loading must leave these leftovers in place; only a save removes them.
  EXPECT_EQ(entries(dir.path()), before);  // loading never changes the directory

  // The second save publishes a new snapshot directory and removes the first one, "old", and the
  // temporary manifest, so the root keeps three entries and ".snapshots" keeps one.
  save_index(index, dir.path()).value();
  EXPECT_NE(snapshot_dir(dir.path()), first);
  EXPECT_EQ(entries(dir.path() / ".snapshots"),
            std::vector<std::string>{snapshot_dir(dir.path()).filename().string()});
  EXPECT_EQ(entries(dir.path()),
            (std::vector<std::string>{".save.lock", ".snapshots", "manifest.json"}));
}

TEST(IndexPersistenceTest, WithoutBm25TheKeywordIndexIsRebuilt) {
  TempDir dir;
  const ExactVectorIndex index = sample_index();
  // Passing false leaves out the BM25 payload, so the manifest records no BM25 file, size,
  // compression or checksum.
  const IndexFileSizeReport report = save_index(index, dir.path(), false).value();
  EXPECT_EQ(report.bm25_bytes, 0u);
  const PersistedManifest manifest =
      manifest_from_json(slurp(dir.path() / "manifest.json"), "m").value();
  EXPECT_FALSE(manifest.has_bm25);
  EXPECT_EQ(manifest.bm25_bytes, 0u);
  EXPECT_EQ(manifest.bm25_compression, FileCompression::None);
  EXPECT_FALSE(manifest.checksums->bm25.has_value());
  EXPECT_FALSE(fs::exists(snapshot_dir(dir.path()) / "bm25.bin"));
  const ExactVectorIndex loaded = load_index(dir.path()).value();
  // The keyword index rebuilt during the load must match the saved one exactly.
  EXPECT_EQ(state_fingerprint(loaded), state_fingerprint(index));
}

TEST(IndexPersistenceTest, LegacyLayoutLoadsAndIsMigratedByTheNextSave) {
  TempDir dir;
  const ExactVectorIndex index = sample_index();
  save_index(index, dir.path()).value();
  // Rewrite as format version 1: payload files beside the manifest.
  const fs::path data = snapshot_dir(dir.path());
  PersistedManifest manifest = manifest_from_json(slurp(dir.path() / "manifest.json"), "m").value();
  // Moves every payload file from the snapshot directory up into the root, as version 1 expects.
  for (const auto& entry : fs::directory_iterator(data))
    fs::rename(entry.path(), dir.path() / entry.path().filename());
  fs::remove_all(dir.path() / ".snapshots");
  manifest.format_version = 1;
  // Version 1 manifests have no snapshot id and no checksums.
  manifest.snapshot_id.reset();
  manifest.checksums.reset();
  spit(dir.path() / "manifest.json", manifest_to_json(manifest, "m").value());

  const ExactVectorIndex loaded = load_index(dir.path()).value();
  EXPECT_EQ(state_fingerprint(loaded), state_fingerprint(index));
  // Saving the loaded legacy index moves the payloads back under ".snapshots", so the loose files
  // in the root are gone.
  save_index(loaded, dir.path()).value();
  EXPECT_EQ(entries(dir.path()),
            (std::vector<std::string>{".save.lock", ".snapshots", "manifest.json"}));
  EXPECT_EQ(state_fingerprint(load_index(dir.path()).value()), state_fingerprint(index));
}

TEST(IndexPersistenceTest, DamagedFilesFailWithTheirOwnError) {
  TempDir dir;
  save_index(sample_index(), dir.path()).value();
  const fs::path root = dir.path();
  const fs::path data = snapshot_dir(root);
  const std::string manifest_text = slurp(root / "manifest.json");

  // XORs the middle byte with 0x40; the file size stays the same, so only the checksum can catch
  // it.
  auto flip_byte = [](std::string bytes) {
    bytes[bytes.size() / 2] ^= 0x40;
    return bytes;
  };
  // Drops the last byte, so the size check fails before any checksum is computed.
  auto drop_last = [](std::string bytes) {
    bytes.pop_back();
    return bytes;
  };
  struct Case {
    std::string file;  // relative to the snapshot directory, or "manifest.json" in the root
    std::function<std::string(std::string)> damage;
    std::string expected;  // a prefix; {data} stands for the snapshot directory
  };
  const std::string checksum = "corrupt index file '{data}/";
  // A file whose size changed fails the manifest size check, and a flip with the size kept fails
  // the SHA-256 check. The tombstones case shows the sample index's tombstones file has 19 bytes
  // before the byte is dropped.
  const Case cases[] = {
      {"chunks.bin", flip_byte, checksum + "chunks.bin': SHA-256 checksum mismatch: expected "},
      {"vectors.vec", flip_byte, checksum + "vectors.vec': SHA-256 checksum mismatch"},
      {"records.bin", flip_byte, checksum + "records.bin': SHA-256 checksum mismatch"},
      {"bm25.bin", flip_byte, checksum + "bm25.bin': SHA-256 checksum mismatch"},
      {"tombstones.bin", flip_byte, checksum + "tombstones.bin': SHA-256 checksum mismatch"},
      {"tombstones.bin", drop_last,
       "invalid index format: manifest file size 19 does not match '{data}/tombstones.bin' size "
       "18"},
      {"vectors.vec", drop_last, "invalid index format: manifest vector bytes "},
      {"chunks.bin", [](std::string b) { return b + "x"; },
       "invalid index format: manifest file size "},
      {"manifest.json", [](std::string) { return std::string("{"); },
       "invalid index format: could not parse '"},
      {"manifest.json",
       [](std::string text) {
         // Replaces the quoted creator value in the manifest, which the loader must refuse.
         return std::regex_replace(text, std::regex("\"orrimund\""), "\"other\"");
       },
       "invalid index format: unsupported index creator 'other'"},
      {"manifest.json",
       [](std::string text) {
         // Puts a 1 before the dimension's digits, so a dimension of 8 becomes 18 and the expected
         // vector payload size no longer matches the file.
         return std::regex_replace(text, std::regex("\"dimension\": (\\d+)"), "\"dimension\": 1$1");
       },
       "invalid index format: vector payload size mismatch: expected "},
  };
  for (const Case& c : cases) {
    // "manifest.json" lives in the root; every other file lives in the snapshot directory.
    const fs::path path = c.file == "manifest.json" ? root / c.file : data / c.file;
    const std::string original = slurp(path);
    spit(path, c.damage(original));
    std::string expected = c.expected;
    // Replaces the "{data}" placeholder, six characters long, with the real snapshot path.
    if (const size_t at = expected.find("{data}"); at != std::string::npos) {
      expected.replace(at, 6, data.string());
    }
    const std::string message = load_error(root);
    // Only the prefix is compared, since messages go on with digests or sizes.
    EXPECT_EQ(message.substr(0, expected.size()), expected) << c.file << ": " << message;
    // Writes the original bytes back so the next case sees only its own damage.
    spit(path, original);
  }
  EXPECT_EQ(load_error(root), "");

  // Of several damaged files, the first in checksum order is reported.
  for (const char* file : {"bm25.bin", "records.bin", "vectors.vec"}) {
    spit(data / file, flip_byte(slurp(data / file)));
  }
  // vectors.vec is reported even though bm25.bin and records.bin are damaged too, so it comes
  // first in checksum order.
  EXPECT_EQ(load_error(root).rfind("corrupt index file '" + (data / "vectors.vec").string(), 0),
            0u);
  save_index(sample_index(), root).value();
  const fs::path fresh = snapshot_dir(root);

  // A missing payload file fails when its size is read, and the message names the file.
  fs::remove(fresh / "records.bin");
  EXPECT_EQ(load_error(root).rfind(
                "persistence stat failed for '" + fresh.string() + "/records.bin': ", 0),
            0u);
  fs::remove(root / "manifest.json");
  // Without a manifest the load fails when reading it, before any payload is looked at.
  EXPECT_EQ(load_error(root).rfind("persistence read failed for '", 0), 0u);
}

// Compressed payloads that decompress to a few bytes, behind a manifest whose
// sizes and checksums match them, fail exactly as their decoders fail on
// the same bytes in memory. (A short decompressed payload once lived in a
// string whose view went stale when the payload was moved.)
TEST(IndexPersistenceTest, ShortCompressedPayloadsFailAsTheirDecoders) {
  TempDir dir;
  save_index(sample_index(), dir.path()).value();
  const fs::path root = dir.path();
  const fs::path data = snapshot_dir(root);
  const std::string manifest_text = slurp(root / "manifest.json");

  struct Case {
    PayloadFile file;
    std::function<std::string(std::string_view)> decode_error;
  };
  const Case cases[] = {
      {PayloadFile::Chunks,
       [](std::string_view bytes) { return decode_chunks(bytes).error().display(); }},
      {PayloadFile::Records,
       [](std::string_view bytes) { return decode_record_state(bytes).error().display(); }},
      {PayloadFile::Bm25,
       [](std::string_view bytes) { return from_payload_bytes(bytes).error().display(); }},
  };
  for (const Case& c : cases) {
    const fs::path path = data / payload_file_name(c.file);
    const std::string original = slurp(path);
    // Gets the uncompressed payload of the saved file so that its prefixes can be tested.
    const std::string payload = decompress_payload(path, original, 0).value();
    std::vector<std::string> short_payloads;
    // Prefixes of 0 to 20 bytes, plus one payload built from the first four bytes and six set
    // bytes.
    for (size_t length = 0; length <= 20; ++length)
      short_payloads.push_back(payload.substr(0, length));
    short_payloads.push_back(payload.substr(0, 4) + std::string("\x03\x00\x00\x00", 4) + "ab");
    for (const std::string& bytes : short_payloads) {
      // Compressed with the file's own settings, so the load decompresses back to exactly these
      // bytes.
      const std::string compressed = compress_payload(path, bytes).value();
      spit(path, compressed);
      // Each case starts from the original manifest, so only this file's sizes and digest change.
      PersistedManifest manifest = manifest_from_json(manifest_text, "m").value();
      switch (c.file) {
        case PayloadFile::Chunks:
          manifest.chunk_bytes = compressed.size();
          manifest.chunk_uncompressed_bytes = bytes.size();
          break;
        case PayloadFile::Records:
          manifest.records_bytes = compressed.size();
          manifest.records_uncompressed_bytes = bytes.size();
          break;
        default:
          manifest.bm25_bytes = compressed.size();
          manifest.bm25_uncompressed_bytes = bytes.size();
          break;
      }
      // With the sizes and the digest of the compressed bytes correct, every check before decoding
      // passes, so the bytes reach the decoder.
      manifest.checksums->set_digest(c.file, sha256_hex(compressed));
      spit(root / "manifest.json", manifest_to_json(manifest, "m").value());
      // The load must fail with exactly the error the decoder gives for the same bytes in memory.
      EXPECT_EQ(load_error(root), c.decode_error(bytes))
          << payload_file_name(c.file) << " of " << bytes.size() << " bytes";
    }
    // Writes back both the payload and the manifest before the next file is tested.
    spit(path, original);
    spit(root / "manifest.json", manifest_text);
  }
  // The case found in review, spelled out.
  EXPECT_EQ(decode_chunks(std::string("OMCH\x03\x00\x00\x00"
                                      "ab",
                                      10))
                .error()
                .display(),
            "invalid index format: chunk file ended unexpectedly");
  // After every file is restored, the index loads without error.
  EXPECT_EQ(load_error(root), "");
}

// Rewrites the manifest without checksums (format version 2) after `damage`
// changed a payload, so that the damage reaches the decoders.
TEST(IndexPersistenceTest, RandomDamageBehindValidSizesNeverCrashes) {
  TempDir dir;
  save_index(sample_index(), dir.path()).value();
  const fs::path data = snapshot_dir(dir.path());
  PersistedManifest manifest = manifest_from_json(slurp(dir.path() / "manifest.json"), "m").value();
  // Format 2 has no checksums, so damaged bytes of the right size get past every check and reach
  // the decoders.
  manifest.format_version = 2;
  manifest.checksums.reset();
  spit(dir.path() / "manifest.json", manifest_to_json(manifest, "m").value());
  ASSERT_EQ(load_error(dir.path()), "");

  // A fixed seed makes every damaged file the same on each run.
  std::mt19937_64 random(7);
  for (const char* file :
       {"vectors.vec", "chunks.bin", "records.bin", "bm25.bin", "tombstones.bin"}) {
    const std::string original = slurp(data / file);
    for (int round = 0; round < 150; ++round) {
      std::string damaged = original;
      // One to four flips a round. Each XOR value is between 1 and 255, so every flipped byte
      // really changes.
      const int flips = 1 + static_cast<int>(random() % 4);
      for (int i = 0; i < flips; ++i)
        damaged[random() % damaged.size()] ^= static_cast<char>(1 + random() % 255);
      spit(data / file, damaged);
      (void)load_index(dir.path());  // an error or a valid index
    }
    // Restores the file so that damage to one file never stacks with damage to the next.
    spit(data / file, original);
  }
  EXPECT_EQ(load_error(dir.path()), "");
}

TEST(IndexPersistenceTest, ASecondSaveFailsAtOnceWhileTheLockIsHeld) {
  TempDir dir;
  const ExactVectorIndex index = sample_index();
  save_index(index, dir.path()).value();
  const std::string before = slurp(dir.path() / "manifest.json");
  {
    // The test itself holds the exclusive lock on ".save.lock", as another running save would.
    const std::optional<FileLock> held =
        FileLock::try_acquire(dir.path() / ".save.lock", FileLock::Mode::Exclusive, "open", "lock")
            .value();
    ASSERT_TRUE(held.has_value());
    // The save must return an error at once instead of waiting for the lock.
    const auto second = save_index(index, dir.path());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().display().rfind(
                  "persistence acquire exclusive save lock because another save may already be "
                  "running failed for '" +
                      (dir.path() / ".save.lock").string() + "': ",
                  0),
              0u);
    // The failed save must leave the published manifest untouched.
    EXPECT_EQ(slurp(dir.path() / "manifest.json"), before);
  }
  // The lock is released at the end of the scope above, so this save succeeds.
  EXPECT_TRUE(save_index(index, dir.path()).has_value());
}

// ---- Crash safety ----

int g_kill_at_step = -1;
int g_steps_seen = 0;

// Called once for each save step. It kills the process when the count of steps seen reaches the
// target, so step 0 dies at the first step. Step names are ignored.
void kill_at_step(std::string_view) {
  if (g_steps_seen++ == g_kill_at_step)
    ::raise(SIGKILL);
}

// Runs `save` in a child process, stopped by SIGKILL at `kill_at_step` (a
// step count) or after `delay`; returns once the child is gone.
void save_in_child(const ExactVectorIndex& index, const fs::path& root, int step,
                   std::chrono::microseconds delay) {
  // Each save runs in its own process, so a SIGKILL ends only that process and never the test.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    g_kill_at_step = step;
    g_steps_seen = 0;
    // The observer is installed only when killing at a step; in delay mode the child saves in a
    // loop until the parent kills it.
    set_save_step_observer(step >= 0 ? &kill_at_step : nullptr);
    for (;;) {
      // _exit skips the test framework's exit handling in the child; code 3 tells the parent the
      // save failed.
      if (!save_index(index, root))
        ::_exit(3);
      // When the target step is past the save's last step, the save finishes and the child exits
      // with 0.
      if (step >= 0)
        ::_exit(0);
    }
  }
  if (step < 0) {
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Death by signal and exit code 0 are both expected; only a failed save fails the test.
  ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "the child's save failed";
}

TEST(IndexPersistenceTest, KilledSavesLeaveTheOldOrTheNewIndex) {
  TempDir dir;
  // The two indexes are built with different second arguments so that their state fingerprints
  // differ.
  const ExactVectorIndex old_index = sample_index(VectorEncoding::I8ScalarQuantized, 4);
  const ExactVectorIndex new_index = sample_index(VectorEncoding::I8ScalarQuantized, 40);
  const std::string old_state = state_fingerprint(old_index);
  const std::string new_state = state_fingerprint(new_index);
  save_index(old_index, dir.path()).value();

  // Loads the directory; nullopt (and a test failure) unless it holds
  // exactly the old or exactly the new index.
  auto loaded_state = [&](const std::string& when) -> std::optional<std::string> {
    auto loaded = load_index(dir.path());
    if (!loaded) {
      ADD_FAILURE() << when << ": " << loaded.error().display();
      return std::nullopt;
    }
    std::string state = state_fingerprint(*loaded);
    if (state != old_state && state != new_state) {
      ADD_FAILURE() << when << ": neither the old nor the new index";
      return std::nullopt;
    }
    return state;
  };
  // Between every two steps of the save, then at arbitrary moments within
  // them.
  bool published = false;
  // Keeps raising the kill step until one save got far enough to publish the new index, and at
  // least 14 steps have been tried.
  for (int step = 0; !published || step < 14; ++step) {
    // Resets the directory to the old index before each killed save.
    save_index(old_index, dir.path()).value();
    save_in_child(new_index, dir.path(), step, {});
    const auto state = loaded_state("killed after step " + std::to_string(step));
    ASSERT_TRUE(state.has_value());
    // Once the kill step lies after the publishing step, every later load sees the new index.
    published = published || *state == new_state;
    // Stops the loop if the new index was never published within 40 steps.
    ASSERT_LT(step, 40) << "the save never finished";
  }
  std::mt19937 random(3);
  // Each round starts from whatever the last killed save left, so leftovers from many saves pile
  // up.
  for (int round = 0; round < 40; ++round) {
    // The delay is between 0 and 19,999 microseconds.
    save_in_child(new_index, dir.path(), -1, std::chrono::microseconds(random() % 20000));
    ASSERT_TRUE(loaded_state("killed after a delay, round " + std::to_string(round)));
  }
  // Whatever the killed saves left behind, the next save clears it.
  save_index(old_index, dir.path()).value();
  EXPECT_EQ(entries(dir.path()),
            (std::vector<std::string>{".save.lock", ".snapshots", "manifest.json"}));
  EXPECT_EQ(entries(dir.path() / ".snapshots").size(), 1u);
}

}  // namespace
}  // namespace orrimund
