// Saving and loading an ExactVectorIndex as a directory of snapshots. The
// procedures themselves are members of ExactVectorIndex (save_to_dir,
// save_to_dir_with_options, load_from_dir); this header holds what else
// callers and tests need.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/model/types.h"

namespace orrimund {

// The sizes of the files of the snapshot that root/manifest.json publishes;
// absent records or BM25 files count 0.
Result<IndexFileSizeReport> persisted_file_sizes(const std::filesystem::path& root);

// "<nanoseconds since the epoch>-<process id>-<counter>", the counter
// counting identifiers made by this process from 0. Fails when `now` lies
// before 1970.
Result<std::string> make_snapshot_identifier(std::chrono::system_clock::time_point now);

// Test seam: when set, a save calls the observer after each step with the
// step's name, so crash tests can stop a save between any two steps. Not
// synchronised: set it before saving, from the thread that saves.
using SaveStepObserver = void (*)(std::string_view step);
void set_save_step_observer(SaveStepObserver observer);

}  // namespace orrimund
