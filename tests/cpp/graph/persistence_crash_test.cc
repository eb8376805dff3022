// Graph database saves against other processes: saves killed at every step
// and at arbitrary moments, a second writer, a loader waiting for a save,
// and generations leased by a database open in another process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "core/io/snapshot_directory.h"
#include "core/temp_dir.h"
#include "graph/persistence_fixture.h"

namespace orrimund::graph {
namespace {

using namespace persistence_fixture;
using test_support::TempDir;

// A forked process running `body`, which exits 0 when `body` returns true
// and 1 otherwise. Parent and child talk over a pipe each way, one byte at
// a time.
class Child {
 public:
  template <typename Body>
  explicit Child(Body body) {
    int up[2];
    int down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0)
      return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      to_peer_ = up[1];
      from_peer_ = down[0];
      ::_exit(body(*this) ? 0 : 1);
    }
    ::close(up[1]);
    ::close(down[0]);
    to_peer_ = down[1];
    from_peer_ = up[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !status_) {
      kill();
      wait();
    }
    ::close(to_peer_);
    ::close(from_peer_);
  }

  bool started() const { return pid_ > 0; }
  // From either side: one byte to the other side, one byte from it ('\0'
  // once the other side has gone).
  void tell(char byte) const { (void)!::write(to_peer_, &byte, 1); }
  char hear() const {
    char byte = 0;
    return ::read(from_peer_, &byte, 1) == 1 ? byte : '\0';
  }
  int to_peer() const { return to_peer_; }
  int from_peer() const { return from_peer_; }

  void kill() const { ::kill(pid_, SIGKILL); }
  // The child's wait status, once it has ended.
  int wait() {
    if (!status_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = status;
    }
    return *status_;
  }
  bool succeeded() { return WIFEXITED(wait()) && WEXITSTATUS(wait()) == 0; }
  bool killed() { return WIFSIGNALED(wait()) && WTERMSIG(wait()) == SIGKILL; }

 private:
  pid_t pid_ = -1;
  int to_peer_ = -1;
  int from_peer_ = -1;
  std::optional<int> status_;
};

// Save-step observers for children; the globals are set in the child only.
int g_kill_at_step = -1;
int g_steps_seen = 0;
std::string_view g_pause_at_step;
const Child* g_paused_child = nullptr;

void kill_at_step(std::string_view) {
  if (g_steps_seen++ == g_kill_at_step)
    ::raise(SIGKILL);
}

// Tells the parent 'p' at the step, then waits for any byte back.
void pause_at_step(std::string_view step) {
  if (step != g_pause_at_step)
    return;
  g_paused_child->tell('p');
  (void)g_paused_child->hear();
}

template <typename Kind>
class GraphPersistenceProcessTest : public ::testing::Test {
 protected:
  using Database = typename Kind::Database;

  GraphPersistenceProcessTest()
      : root_(dir_.path() / "db"),
        old_(Kind::make(3)),
        new_(Kind::make(6, 2021)),
        old_print_(fingerprint(old_)),
        new_print_(fingerprint(new_)) {}

  // A child saving the new database, held at `step` until told to go on.
  Child paused_save(std::string_view step) {
    return Child([&](const Child& self) {
      g_pause_at_step = step;
      g_paused_child = &self;
      set_save_step_observer(&pause_at_step);
      return Kind::save(root_, new_).has_value();
    });
  }

  // Loads the root; its fingerprint, or "" after a failure reported as a
  // test failure.
  std::string loaded_print(const std::string& when) {
    const auto loaded = Kind::load(root_);
    if (!loaded) {
      ADD_FAILURE() << when << ": " << loaded.error().display();
      return "";
    }
    return fingerprint(*loaded);
  }

  // A load finds exactly the old or exactly the new database.
  void expect_old_or_new(const std::string& when) {
    const std::string print = loaded_print(when);
    if (!print.empty() && print != old_print_ && print != new_print_)
      ADD_FAILURE() << when << ": neither the old nor the new database:\n" << print;
  }

  // A further save succeeds and leaves its generation and nothing else.
  void expect_save_cleans_up(const std::string& when) {
    const auto saved = Kind::save(root_, old_);
    ASSERT_TRUE(saved.has_value()) << when << ": " << saved.error().display();
    EXPECT_EQ(entries(root_),
              (std::set<std::string>{".snapshots", ".writer.lock", "manifest.json"}))
        << when;
    EXPECT_EQ(entries(root_ / ".snapshots"),
              (std::set<std::string>{active_manifest(root_, Kind::graph_only).snapshot_id}))
        << when;
  }

  TempDir dir_;
  const fs::path root_;
  const Database old_;
  const Database new_;
  const std::string old_print_;
  const std::string new_print_;
};

using Kinds = ::testing::Types<GraphOnlyKind, GraphRetrievalKind>;
TYPED_TEST_SUITE(GraphPersistenceProcessTest, Kinds);

TYPED_TEST(GraphPersistenceProcessTest, KilledSavesLeaveTheOldOrTheNewDatabase) {
  using Kind = TypeParam;
  ASSERT_NE(this->old_print_, this->new_print_);
  ASSERT_TRUE(Kind::save(this->root_, this->old_).has_value());

  // Killed after each step in turn, until a save runs to its end.
  bool finished = false;
  for (int step = 0; !finished; ++step) {
    ASSERT_LT(step, 200) << "the save never finished";
    const std::string when = "killed after step " + std::to_string(step);
    Child child([&](const Child&) {
      g_kill_at_step = step;
      g_steps_seen = 0;
      set_save_step_observer(&kill_at_step);
      return Kind::save(this->root_, this->new_).has_value();
    });
    ASSERT_TRUE(child.started());
    finished = !child.killed();
    if (finished) {
      ASSERT_TRUE(child.succeeded()) << "the unkilled save failed";
      EXPECT_EQ(this->loaded_print("after the whole save"), this->new_print_);
    } else {
      this->expect_old_or_new(when);
    }
    this->expect_save_cleans_up(when);
  }

  // Killed at arbitrary moments of saves that alternate between the two
  // databases, over about one and a half saves' time.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Kind::save(this->root_, this->new_).has_value());
  const auto save_time = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  std::mt19937 random(11);
  for (int round = 0; round < 40; ++round) {
    const std::string when = "killed in round " + std::to_string(round);
    Child child([&](const Child&) {
      for (int i = 0;; ++i) {
        if (!Kind::save(this->root_, i % 2 == 0 ? this->new_ : this->old_))
          return false;
      }
    });
    ASSERT_TRUE(child.started());
    std::this_thread::sleep_for(
        std::chrono::microseconds(random() % (3 * save_time.count() / 2 + 1)));
    child.kill();
    ASSERT_TRUE(child.killed()) << when << ": the child's save failed";
    this->expect_old_or_new(when);
  }
  this->expect_save_cleans_up("after the killed rounds");
}

TYPED_TEST(GraphPersistenceProcessTest, SecondWriterIsRefusedWhileASaveRuns) {
  using Kind = TypeParam;
  for (const std::string_view step :
       {"writer lock", "verified", "published", "manifest activated"}) {
    const std::string when(step);
    ASSERT_TRUE(Kind::save(this->root_, this->old_).has_value());
    Child child = this->paused_save(step);
    ASSERT_EQ(child.hear(), 'p') << when;
    const auto refused = Kind::save(this->root_, this->old_);
    child.tell('g');
    ASSERT_FALSE(refused.has_value()) << when;
    EXPECT_EQ(refused.error().kind(), GraphErrorKind::WriterActive) << when;
    EXPECT_EQ(refused.error().display(),
              "graph database writer is already active for '" + this->root_.string() + "'")
        << when;
    EXPECT_TRUE(child.succeeded()) << when << ": the first save did not complete";
    EXPECT_EQ(this->loaded_print(when), this->new_print_) << when;
  }
}

TYPED_TEST(GraphPersistenceProcessTest, LoaderWaitsForARunningSave) {
  using Kind = TypeParam;
  // Held before anything is written and between publishing the generation
  // and switching the manifest: either way the load gets the new database.
  for (const std::string_view step : {"writer lock", "published"}) {
    const std::string when(step);
    ASSERT_TRUE(Kind::save(this->root_, this->old_).has_value());
    Child child = this->paused_save(step);
    ASSERT_EQ(child.hear(), 'p') << when;
    std::atomic<bool> loaded = false;
    std::string print;
    std::thread loader([&] {
      print = this->loaded_print(when);
      loaded = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(loaded) << when << ": the load did not wait for the save";
    child.tell('g');
    loader.join();
    EXPECT_TRUE(child.succeeded()) << when;
    EXPECT_EQ(print, this->new_print_) << when;
  }
}

TYPED_TEST(GraphPersistenceProcessTest, GenerationLeasedByAnotherProcessOutlivesLaterSaves) {
  using Kind = TypeParam;
  // The reader lets go by closing its database (and staying alive) or by
  // dying.
  for (const bool killed : {false, true}) {
    const std::string when = killed ? "reader killed" : "reader closed";
    ASSERT_TRUE(Kind::save(this->root_, this->old_).has_value());
    const fs::path leased = active_generation(this->root_, Kind::graph_only);
    // 'l' once loaded; on 'q' answers whether it still reads the old
    // database; on 'c' closes it and answers 'c'.
    Child reader([&](const Child& self) {
      auto database = Kind::load(this->root_);
      if (!database)
        return false;
      std::optional<typename Kind::Database> open(std::move(*database));
      self.tell('l');
      for (char order = self.hear(); order != '\0'; order = self.hear()) {
        if (order == 'q')
          self.tell(fingerprint(*open) == this->old_print_ ? 'y' : 'n');
        if (order == 'c') {
          open.reset();
          self.tell('c');
        }
      }
      return true;
    });
    ASSERT_EQ(reader.hear(), 'l') << when;

    ASSERT_TRUE(Kind::save(this->root_, this->new_).has_value());
    ASSERT_TRUE(Kind::save(this->root_, this->new_).has_value());
    EXPECT_TRUE(fs::exists(leased)) << when;
    // The leased generation and the newest; the one between went.
    EXPECT_EQ(entries(this->root_ / ".snapshots").size(), 2u) << when;
    reader.tell('q');
    EXPECT_EQ(reader.hear(), 'y') << when << ": the reader lost its generation";

    if (killed) {
      reader.kill();
      EXPECT_TRUE(reader.killed());
    } else {
      reader.tell('c');
      ASSERT_EQ(reader.hear(), 'c') << when;
    }
    ASSERT_TRUE(Kind::save(this->root_, this->new_).has_value());
    EXPECT_FALSE(fs::exists(leased)) << when;
    EXPECT_EQ(entries(this->root_ / ".snapshots").size(), 1u) << when;
  }
}

}  // namespace
}  // namespace orrimund::graph
