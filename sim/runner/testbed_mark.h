// The runner's mark on its testbed folder (umockdev.* under $TMPDIR), so
// that a later run can remove the folders of runners that died without
// removing theirs (killed with SIGKILL, a power cut), and only those.
//
// The mark is a file in the folder that the running runner keeps locked
// (flock); a runner that is gone, however it went, holds no lock. A folder
// without the mark is not ours, one whose mark is locked has a live runner:
// both are left alone.
#pragma once

#include "common/unique_fd.h"

#include <string>

namespace sim {

constexpr const char* kTestbedMarkName = ".talven-runner";

// Marks `testbedDir` for as long as the returned descriptor stays open
// (it holds the lock). A descriptor that is not Ok() when the folder could
// not be marked (the folder is then only not swept).
common::UniqueFd MarkTestbed(const std::string& testbedDir);

// Removes the folders umockdev.* in `tmpDir` that carry our mark, belong to
// this user and whose runner is gone; returns how many it removed.
int RemoveDeadTestbeds(const std::string& tmpDir);

} // namespace sim
